#pragma once

#include "installfixture.h"
#include "testcdn.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTest>

// One published state of the game: the package with its files and the asset set.
struct Release
{
    QString version;
    QList<TestFile> package;
    QString assetsVersion; // empty: no assets
    QList<TestFile> assets;
};

// A stand-in for the game: a shell script that creates the file named by the environment
// variable ZEPHYN_TEST_CLIENT_MARK, so a test can tell that it was started, then ends with
// `exitCode`. `label` makes versions differ.
QByteArray markingClient(const QString& label, int exitCode);

// Release 1 or 2 as `make` builds it, built once: releases are large and never change.
template<Release (*make)(int)> const Release& builtOnce(int number)
{
    static const Release releases[] = { make(1), make(2) };
    return releases[number - 1];
}

// Publishes `release` on `cdn` (package, and assets when it has them).
void publishRelease(TestCdn& cdn, const Release& release);

// What a package folder may hold while `next` replaces `old`, whatever stopped the update:
// every file as `old` or as `next` wrote it (absent only where `old` did not have it), markers
// that never claim more than the files hold, and no other files except temporaries: those of an
// atomic save (a file's name, a dot and six letters or digits) and the installer's staged files
// (in its staging folder). Returns what is wrong, one line per problem; counts those temporaries
// into `temporaries`.
QStringList problemsBetween(const QString& dir, const Release& old, const Release& next,
                            int* temporaries = nullptr);

// Whether the folder holds `release` completely: every file and the markers of `release`, no
// partial marker, no staged file left behind. Package files only `previous` listed are gone; its
// asset files may stay. Returns what is wrong.
QStringList problemsComplete(const QString& dir, const Release& release, const Release& previous);

// Package files (or asset files) of `release` whose content on disk is not theirs.
QStringList filesNotAt(const QString& dir, const QList<TestFile>& files);

// Fails the test with every problem a check above found.
#define QVERIFY_NO_PROBLEMS(problems)                                                              \
    do {                                                                                           \
        const QStringList found = (problems);                                                      \
        QVERIFY2(found.isEmpty(), qPrintable(found.join(u"; ")));                                  \
    } while (false)
