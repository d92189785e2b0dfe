#pragma once

#include <QByteArray>
#include <optional>

// `--version` and `--help` are answered before the application object exists: no display,
// no data folder and no CDN are needed for them. Returns what to print on standard output
// (the launcher then exits with 0), or nothing when the launcher starts as usual. Every other
// argument is left to the launcher. `version` is the launcher's own.
std::optional<QByteArray> commandLineAnswer(int argc, const char* const* argv,
                                            const QByteArray& version);

// Whether the arguments hold `--verify`: the start-up check reads every installed file.
bool asksForFullCheck(int argc, const char* const* argv);
