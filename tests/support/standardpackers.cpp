/*
 * Produces LZMA-alone streams with tools outside this program, to be used as input for tests.
 * standardPackers() only describes the encoders; packWith() finds the program, pipes the data
 * through it and then patches header fields where the description asks for it. Patching after the
 * run gives header forms that the tool's own output does not have.
 */
#include "standardpackers.h"

#include "lzmaalonepack.h"

#include <QProcess>
#include <QStandardPaths>

namespace {

StandardPacker xz(const QString& name, const QStringList& options)
{
    return { name, QStringLiteral("xz"),
             QStringList { QStringLiteral("--format=lzma"), QStringLiteral("--stdout") } + options,
             false, 0 };
}

// Reads standard input to its end before writing anything, so it depends on packWith closing the
// write channel.
const char* const kPythonAlone = "import lzma, sys\n"
                                 "sys.stdout.buffer.write(lzma.compress(sys.stdin.buffer.read(),"
                                 " format=lzma.FORMAT_ALONE))\n";

// The dictionary size is a little-endian number in bytes 1 to 4, after the properties byte: 64
// MiB, 0x04000000, is stored as 00 00 00 04. The stream must hold at least five bytes.
void setDictionary(QByteArray& stream, quint32 size)
{
    for (int i = 0; i < 4; ++i)
        stream[1 + i] = char((size >> (8 * i)) & 0xff);
}

} // namespace

QList<StandardPacker> standardPackers()
{
    QList<StandardPacker> packers;
    for (int preset = 0; preset <= 9; ++preset)
        packers.append(
            xz(QStringLiteral("xz -%1").arg(preset), { QStringLiteral("-%1").arg(preset) }));
    packers.append(xz(QStringLiteral("xz -9e"), { QStringLiteral("-9e") }));
    packers.append(xz(QStringLiteral("xz dict=4KiB"), { QStringLiteral("--lzma1=dict=4KiB") }));
    packers.append(xz(QStringLiteral("xz dict=64MiB"), { QStringLiteral("--lzma1=dict=64MiB") }));
    packers.append(xz(QStringLiteral("xz lc=0,lp=2,pb=0"),
                      { QStringLiteral("--lzma1=preset=6,lc=0,lp=2,pb=0") }));
    const QStringList python { QStringLiteral("-c"), QString::fromLatin1(kPythonAlone) };
    packers.append(
        { QStringLiteral("python lzma, end marker"), QStringLiteral("python3"), python, false, 0 });
    // Same program and arguments as the entry before; only the size patched in afterwards differs.
    packers.append({ QStringLiteral("python lzma, size in the header"), QStringLiteral("python3"),
                     python, true, 0 });
    StandardPacker huge = xz(QStringLiteral("xz -6, header claims a 4 GiB - 1 dictionary"),
                             { QStringLiteral("-6") });
    // Only the header is changed. The data was packed with the preset's smaller dictionary, so no
    // match reaches further back than that, and the encoder never needs 4 GiB of memory.
    huge.dictionary = 0xFFFFFFFFu;
    packers.append(huge);
    return packers;
}

QByteArray packWith(const StandardPacker& packer, const QByteArray& data, QString* error)
{
    // The system's own first: a version manager's shim on the path costs a second a call.
    QString program
        = QStandardPaths::findExecutable(packer.program, { QStringLiteral("/usr/bin") });
    // The first search looks in /usr/bin alone; this one covers the whole PATH.
    if (program.isEmpty())
        program = QStandardPaths::findExecutable(packer.program);
    if (program.isEmpty()) {
        *error = packer.program + QStringLiteral(" is not installed (scripts/setup --test)");
        return {};
    }
    QProcess process;
    process.start(program, packer.arguments);
    if (!process.waitForStarted()) {
        *error = process.errorString();
        return {};
    }
    process.write(data);
    // Signals the end of input. The tool would otherwise wait for more data until the timeout
    // below.
    process.closeWriteChannel();
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        *error = packer.name + QStringLiteral(" failed: ")
            + QString::fromLocal8Bit(process.readAllStandardError());
        return {};
    }
    QByteArray stream = process.readAllStandardOutput();
    // The header alone takes 13 bytes: one for the properties, four for the dictionary and eight
    // for the size. Even packed empty data has it, and the patches below write inside it.
    if (stream.size() < 13) {
        *error = packer.name + QStringLiteral(" wrote no stream");
        return {};
    }
    if (packer.storeSize)
        setLzmaAloneDeclaredSize(stream, quint64(data.size()));
    if (packer.dictionary != 0)
        setDictionary(stream, packer.dictionary);
    return stream;
}

QList<qsizetype> standardPackerSizes()
{
    // 65536 comes with both neighbours, so an error of one byte at that boundary shows.
    return { 0, 1, 65535, 65536, 65537, 1048576 + 1 };
}
