#include "httptestserver.h"
#include "installfixture.h"
#include "launcher/client/package.h"
#include "launcher/net/extracacertificates.h"
#include "logcapture.h"
#include "waitingclient.h"

#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

class tst_ExtraCaCertificates : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void refused_data();
    void refused();
    void trustedForLaterConnections();

private:
    QString download();

    QTemporaryDir m_dir;
    TestCertificate m_certificate;
    std::unique_ptr<HttpTestServer> m_server;
};

void tst_ExtraCaCertificates::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QString why;
    QVERIFY2(m_certificate.create(m_dir.path(), &why), qPrintable(why));
    m_server = std::make_unique<HttpTestServer>(
        [](const HttpTestRequest&) { return HttpTestReply::ok("1.0\n"); });
    m_server->useTls(m_certificate.certificate, m_certificate.key);
}

// The version text over TLS through a fresh client; the error text when it fails.
QString tst_ExtraCaCertificates::download()
{
    WaitingClient client;
    LogCapture log;
    QString error;
    const QString version = client.fetchVersion(m_server->url(u"/version.txt"_s), &error);
    return version == u"1.0" ? QString() : error;
}

void tst_ExtraCaCertificates::refused_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content"); // written unless empty
    QTest::addColumn<QString>("message");

    QTest::newRow("missing file") << u"missing.pem"_s << QByteArray() << u"Cannot read"_s;
    QTest::newRow("no certificate")
        << u"junk.pem"_s << QByteArray("not a certificate\n") << u"No PEM certificate"_s;
    QTest::newRow("a private key, no certificate")
        << u"private-key.pem"_s
        << QByteArray("-----BEGIN PRIVATE KEY-----\nMIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8=\n"
                      "-----END PRIVATE KEY-----\n")
        << u"No PEM certificate"_s;
}

void tst_ExtraCaCertificates::refused()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(QString, message);

    const QString path = m_dir.filePath(file);
    if (!content.isEmpty())
        QVERIFY(writeFile(path, content));
    QString error;
    QVERIFY(!trustExtraCaCertificates(path, &error));
    QVERIFY2(error.contains(message) && error.contains(path), qPrintable(error));
    // Nothing was trusted: the server's own certificate is still refused.
    const QString failure = download();
    QVERIFY2(failure.startsWith(u"Download failed: "_s), qPrintable(failure));
}

void tst_ExtraCaCertificates::trustedForLaterConnections()
{
    QVERIFY(download().startsWith(u"Download failed: "_s));
    QString error;
    QVERIFY2(trustExtraCaCertificates(m_certificate.certificateFile, &error), qPrintable(error));
    const QString failure = download();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

QTEST_GUILESS_MAIN(tst_ExtraCaCertificates)
#include "tst_extracacertificates.moc"
