#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// An LZMA-alone encoder that is not ours, run as a process at test time: `xz --format=lzma` with
// a preset or options, or Python's lzma module.
struct StandardPacker
{
    QString name; // for a table row
    QString program; // "xz" or "python3"
    QStringList arguments; // reads standard input, writes the stream to standard output
    bool storeSize = false; // write the data's size into the header afterwards
    quint32 dictionary = 0; // when not 0, the header's dictionary is rewritten to it
};

// Every form the format allows that the standard tools write: xz at presets 0 to 9 and -9e, a
// 4 KiB and a 64 MiB dictionary, lc=0,lp=2,pb=0; Python's lzma with its end marker, and with the
// size written into the header; and a stream whose header claims a dictionary of 4 GiB - 1.
QList<StandardPacker> standardPackers();

// `data` packed by `packer`; a null array, with the reason in `error`, when the tool fails or is
// missing.
QByteArray packWith(const StandardPacker& packer, const QByteArray& data, QString* error);

// The data sizes that matter to a decoder's window: empty, one byte, around 64 KiB, past 1 MiB.
QList<qsizetype> standardPackerSizes();
