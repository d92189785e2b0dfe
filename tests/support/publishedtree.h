#pragma once

// Trees the real publisher writes, for suites that define PUBLISH_TOOL: a build folder, the
// publisher run on it, and the test server answering from the tree.
#include "httptestserver.h"
#include "installfixture.h"

#include <QFile>
#include <QHash>
#include <QProcess>
#include <QString>
#include <QStringList>

#ifndef PUBLISH_TOOL
#error "publishedtree.h needs PUBLISH_TOOL, the path of zephyn-publish"
#endif

// Runs the publisher on `build` into `tree`; returns its standard error when it fails.
inline QString publishTree(const QString& tree, const QString& build, const QString& version,
                           const QStringList& extra = {})
{
    QProcess process;
    process.start(QStringLiteral(PUBLISH_TOOL),
                  QStringList { QStringLiteral("--out"), tree, QStringLiteral("--base-url"),
                                QStringLiteral("http://127.0.0.1:1/cdn"), QStringLiteral("--build"),
                                build, QStringLiteral("--package-name"), QStringLiteral("Vanor"),
                                QStringLiteral("--version"), version,
                                QStringLiteral("--executable"), QStringLiteral("bin/vanor"),
                                QStringLiteral("--quiet"), QStringLiteral("--jobs"),
                                QStringLiteral("1") }
                      + extra);
    if (!process.waitForFinished(600000) || process.exitCode() != 0)
        return QString::fromUtf8(process.readAllStandardError()) + QStringLiteral("(failed)");
    return {};
}

// Writes a build folder of `files` (relative path → bytes) whose bin/vanor is executable.
inline bool writeBuild(const QString& folder, const QHash<QString, QByteArray>& files)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (!writeFile(pathIn(folder, it.key()), it.value()))
            return false;
    }
    return QFile::setPermissions(pathIn(folder, QStringLiteral("bin/vanor")),
                                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Makes a signing key at `key` with the publisher; its public key, empty when that failed.
inline QByteArray makeSigningKey(const QString& key)
{
    QProcess keygen;
    keygen.start(QStringLiteral(PUBLISH_TOOL), { QStringLiteral("keygen"), key });
    if (!keygen.waitForFinished(60000) || keygen.exitCode() != 0)
        return {};
    return QByteArray::fromBase64(readFile(key + QStringLiteral(".pub")).trimmed());
}

// Answers every path with the tree's file, ranges as a server with ranges does; `faults` first.
// `payloadBytes`, when given, adds up what an update costs beyond its documents: packed files,
// chunks, deltas.
inline HttpTestServer::Handler servingTree(const QString& tree,
                                           const QHash<QByteArray, HttpTestReply>& faults,
                                           qint64* payloadBytes = nullptr)
{
    return [tree, faults, payloadBytes](const HttpTestRequest& request) {
        const QByteArray path = request.path();
        HttpTestReply reply;
        if (faults.contains(path)) {
            reply = faults.value(path);
        } else {
            const QByteArray body = readFile(pathIn(tree, QString::fromUtf8(path.mid(1))));
            reply = body.isNull() ? HttpTestReply::withStatus(404)
                                  : HttpTestReply::ranged(request, body, "\"tree\"");
        }
        if (payloadBytes
            && (path.startsWith("/launcher/files/") || path.startsWith("/launcher/chunks/")
                || path.startsWith("/launcher/deltas/")))
            *payloadBytes += reply.body.size();
        return reply;
    };
}
