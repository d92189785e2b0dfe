#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// What one run of the publisher is asked to put into a published tree.

struct PackagePublication
{
    QString buildFolder;
    QString name;
    QString version;
    QString executable; // relative to the build folder
    QString generation;
    // Unset: keep what the tree says (or the default for a new package).
    std::optional<QString> variant;
    std::optional<QString> directoryname;
    std::optional<QString> logolinktarget;
    std::optional<bool> installautomatically;
    QString assetsFolder; // empty: the build keeps the asset set it has
    bool dropAssets = false;
};

struct LauncherPublication
{
    QString buildFolder;
    QString version;
    QString executable;
};

// How long launchers trust a signed publication unless --valid-for says otherwise: longer than
// the usual time between releases with some slack, so a re-signing that comes a few days late
// does not lock players out, and short enough that a frozen mirror stops being believed within
// a month.
constexpr qint64 kDefaultValidSeconds = 30 * 24 * 3600;

struct PublishRequest
{
    QString outFolder;
    QString baseUrl; // http(s), no trailing slash
    QString os = QStringLiteral("linux");
    QString architecture = QStringLiteral("x86_64");
    std::optional<PackagePublication> package;
    std::optional<LauncherPublication> launcher;
    QString hintsFile;
    int level = 6;
    int chunkLevel = 19; // zstd level of the chunks
    int deltaVersions = 3; // earlier versions each changed file gets a delta from; 0: none
    int deltaLevel = 19; // zstd level of the deltas
    int jobs = 1;
    bool keepUnreferenced = false;
    bool hintImages = true; // add the built-in hints' images the tree does not have
    bool progress = true;
    bool strict = false; // warnings are errors
    bool json = false; // the outcome as JSON on standard output
    QStringList signingKeys; // private key files; empty: the publication is not signed
    bool dropSignature = false; // --unsigned: a signed tree loses its record
    qint64 validSeconds = kDefaultValidSeconds;
    qint64 publicationNumber = 0; // 0: the tree's previous number + 1
};
