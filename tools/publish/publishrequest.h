#pragma once

#include <QString>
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
    int jobs = 1;
    bool keepUnreferenced = false;
    bool hintImages = true; // add the built-in hints' images the tree does not have
    bool progress = true;
};
