#pragma once

#include <QByteArray>
#include <QStringList>
#include <optional>

// `--version` and `--help` are answered before the application object exists: no display,
// no data folder and no CDN are needed for them. Returns what to print on standard output
// (the launcher then exits with 0), or nothing when the launcher starts as usual. Every other
// argument is left to the launcher. `version` is the launcher's own.
std::optional<QByteArray> commandLineAnswer(int argc, const char* const* argv,
                                            const QByteArray& version);

// Whether the arguments hold `--verify`: the start-up check reads every installed file.
bool asksForFullCheck(int argc, const char* const* argv);

// The options among `arguments` (the program's name first, Qt's own options already taken out)
// that the launcher does not know; it starts anyway.
QStringList unknownOptions(const QStringList& arguments);

// Why the window cannot be shown, when no display is set and no platform is chosen; empty when
// one may be there. Asked before Qt aborts for want of one.
QByteArray missingDisplay(const QByteArray& platform, const QByteArray& display,
                          const QByteArray& waylandDisplay);
