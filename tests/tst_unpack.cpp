#include "launcher/unpack.h"
#include "lzmaalonepack.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#if defined(__SANITIZE_ADDRESS__)
#define ZEPHYN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEPHYN_ASAN 1
#endif
#endif

namespace {

const QString kMessage = QStringLiteral("Failed to decompress file downloaded from");

// Text-like data that compresses the way game files do: repeats with variation.
QByteArray sampleData(qsizetype size, quint32 seed = 7)
{
    QRandomGenerator random(seed);
    static const QByteArray words[]
        = { "sword ", "shield ", "mana ", "quest ", "guild ", "\n", "0123456789", "dragon ", "  " };
    QByteArray data;
    data.reserve(size);
    while (data.size() < size)
        data += words[random.bounded(int(std::size(words)))];
    data.truncate(size);
    return data;
}

QByteArray randomData(qsizetype size, quint32 seed = 11)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (char& c : data)
        c = char(random.bounded(256));
    return data;
}

LzmaAlonePackOptions unknownSize()
{
    LzmaAlonePackOptions options;
    options.storeSize = false;
    return options;
}

} // namespace

class tst_Unpack : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void roundTrip_data();
    void roundTrip();
    void trailingBytesAreIgnored_data();
    void trailingBytesAreIgnored();
    void failures_data();
    void failures();
    void shorterThanDeclaredWithEndMarker();
    void modeChoice_data();
    void modeChoice();
    void sizeAboveLimitDecodesStreaming_data();
    void sizeAboveLimitDecodesStreaming();
    void damagedStreamsNeverCrash();
    void unallocatableOutputIsAFailure();
};

void tst_Unpack::roundTrip_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("storeSize");

    QTest::newRow("empty, declared") << QByteArray() << true;
    QTest::newRow("empty, end marker") << QByteArray() << false;
    QTest::newRow("text, declared") << sampleData(10000) << true;
    QTest::newRow("text, end marker") << sampleData(10000) << false;
    QTest::newRow("exactly 64 KiB, end marker") << sampleData(65536) << false;
    QTest::newRow("exactly 3 x 64 KiB, end marker") << sampleData(3 * 65536) << false;
    QTest::newRow("64 KiB + 1, end marker") << sampleData(65537) << false;
    QTest::newRow("incompressible, declared") << randomData(200000) << true;
    QTest::newRow("incompressible, end marker") << randomData(200000) << false;
}

void tst_Unpack::roundTrip()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, storeSize);

    LzmaAlonePackOptions options;
    options.storeSize = storeSize;
    const QByteArray packed = packLzmaAlone(data, options);
    QVERIFY(!packed.isEmpty());

    QByteArray unpacked;
    QString error = QStringLiteral("untouched");
    QVERIFY(unpackLzmaAlone(packed, unpacked, &error));
    QCOMPARE(unpacked, data);
    QCOMPARE(error, QStringLiteral("untouched"));
}

void tst_Unpack::trailingBytesAreIgnored_data()
{
    QTest::addColumn<bool>("storeSize");
    QTest::newRow("declared") << true;
    QTest::newRow("end marker") << false;
}

void tst_Unpack::trailingBytesAreIgnored()
{
    QFETCH(bool, storeSize);
    const QByteArray data = sampleData(5000);
    LzmaAlonePackOptions options;
    options.storeSize = storeSize;
    QByteArray unpacked;
    QVERIFY(unpackLzmaAlone(packLzmaAlone(data, options) + "trailing garbage", unpacked, nullptr));
    QCOMPARE(unpacked, data);
}

void tst_Unpack::failures_data()
{
    QTest::addColumn<QByteArray>("packed");

    const QByteArray data = sampleData(20000);
    const QByteArray declared = packLzmaAlone(data);
    const QByteArray marked = packLzmaAlone(data, unknownSize());

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("12 bytes") << declared.left(12);
    QTest::newRow("header only") << declared.left(13);

    QByteArray badProps = declared;
    badProps[0] = char(225);
    QTest::newRow("properties byte 225") << badProps;
    badProps[0] = char(255);
    QTest::newRow("properties byte 255") << badProps;

    QTest::newRow("declared, cut in the middle") << declared.left(declared.size() / 2);
    QTest::newRow("declared, last byte missing") << declared.left(declared.size() - 1);
    QTest::newRow("end marker, cut in the middle") << marked.left(marked.size() / 2);

    // All data present and decodable, but no end marker to say where it stops.
    QByteArray noMarker = declared;
    setLzmaAloneDeclaredSize(noMarker, ~quint64(0));
    QTest::newRow("unknown size without end marker") << noMarker;

    QByteArray longer = declared;
    setLzmaAloneDeclaredSize(longer, quint64(data.size()) + 1);
    QTest::newRow("declared one byte more than the data, no marker") << longer;
}

void tst_Unpack::failures()
{
    QFETCH(QByteArray, packed);

    QByteArray unpacked;
    QString error = QStringLiteral("previous");
    QVERIFY(!unpackLzmaAlone(packed, unpacked, &error));
    QCOMPARE(error, kMessage);

    // Without an error text the result is the same.
    QVERIFY(!unpackLzmaAlone(packed, unpacked, nullptr));
}

void tst_Unpack::shorterThanDeclaredWithEndMarker()
{
    const QByteArray data = sampleData(3000);
    LzmaAlonePackOptions options;
    options.endMarker = true;
    QByteArray packed = packLzmaAlone(data, options);
    setLzmaAloneDeclaredSize(packed, 100000);

    QByteArray unpacked;
    QVERIFY(unpackLzmaAlone(packed, unpacked, nullptr));
    QCOMPARE(unpacked, data);
}

void tst_Unpack::modeChoice_data()
{
    QTest::addColumn<quint64>("declared");
    QTest::addColumn<bool>("onePiece");

    QTest::newRow("0") << quint64(0) << true;
    QTest::newRow("1 MiB") << quint64(1048576) << true;
    QTest::newRow("4 GiB exactly") << quint64(4294967296ull) << true;
    QTest::newRow("4 GiB + 1") << quint64(4294967297ull) << false;
    QTest::newRow("all bits set") << ~quint64(0) << false;
}

void tst_Unpack::modeChoice()
{
    QFETCH(quint64, declared);
    QFETCH(bool, onePiece);
    QCOMPARE(lzmaAloneMode(declared) == LzmaAloneMode::OnePiece, onePiece);
}

void tst_Unpack::sizeAboveLimitDecodesStreaming_data()
{
    QTest::addColumn<quint64>("declared");
    QTest::newRow("4 GiB + 1") << quint64(4294967297ull);
    QTest::newRow("2^63") << (quint64(1) << 63);
}

void tst_Unpack::sizeAboveLimitDecodesStreaming()
{
    // Streaming mode needs no buffer of the declared size: a small stream with an end
    // marker decodes although its header claims more than 4 GiB.
    QFETCH(quint64, declared);
    const QByteArray data = sampleData(70000);
    LzmaAlonePackOptions options;
    options.endMarker = true;
    QByteArray packed = packLzmaAlone(data, options);
    setLzmaAloneDeclaredSize(packed, declared);

    QByteArray unpacked;
    QVERIFY(unpackLzmaAlone(packed, unpacked, nullptr));
    QCOMPARE(unpacked, data);
}

void tst_Unpack::damagedStreamsNeverCrash()
{
    // Every cut and a flipped bit at every position: any result is allowed but a crash
    // (the sanitizer build turns memory errors into failures).
    const QByteArray data = sampleData(4000);
    for (const QByteArray& packed : { packLzmaAlone(data), packLzmaAlone(data, unknownSize()) }) {
        QByteArray unpacked;
        for (qsizetype cut = 0; cut < packed.size(); ++cut)
            QVERIFY(!unpackLzmaAlone(packed.left(cut), unpacked, nullptr)
                    || unpacked.size() <= data.size());
        for (qsizetype i = 0; i < packed.size(); ++i) {
            if (i >= 5 && i < 13)
                continue; // a size field gone wild would only ask for a huge buffer
            QByteArray damaged = packed;
            damaged[i] = char(damaged[i] ^ (1 << (i % 8)));
            unpackLzmaAlone(damaged, unpacked, nullptr);
        }
    }
}

void tst_Unpack::unallocatableOutputIsAFailure()
{
#ifdef ZEPHYN_ASAN
    QSKIP("AddressSanitizer cannot run under an address-space limit");
#else
    // A stream that declares 4 GiB is decoded in one piece; under a 1 GiB address-space
    // limit its buffer cannot be allocated, which must read as a failed decompression.
    QByteArray packed = packLzmaAlone(sampleData(1000));
    setLzmaAloneDeclaredSize(packed, 4294967296ull);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString streamFile = dir.filePath(QStringLiteral("huge.lzma"));
    QFile file(streamFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(packed);
    file.close();

    QProcess probe;
    probe.start(QStringLiteral(UNPACK_PROBE), { streamFile, QStringLiteral("1024") });
    QVERIFY(probe.waitForFinished(60000));
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    QCOMPARE(QString::fromUtf8(probe.readAllStandardOutput()).trimmed(),
             QStringLiteral("failed: ") + kMessage);
    QCOMPARE(probe.exitCode(), 1);
#endif
}

QTEST_APPLESS_MAIN(tst_Unpack)
#include "tst_unpack.moc"
