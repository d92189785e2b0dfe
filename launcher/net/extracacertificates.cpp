/*
 * Appends a PEM file's certificates to the system's in the process-wide default TLS configuration,
 * returning early on failure before that default is touched.
 */
#include "launcher/net/extracacertificates.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>

bool trustExtraCaCertificates(const QString& pemFile, QString* error)
{
    QFile file(pemFile);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("Cannot read the CA certificates in %1: %2")
                         .arg(pemFile, file.errorString());
        return false;
    }
    // An empty file and one without PEM blocks both give an empty list here.
    const QList<QSslCertificate> extra = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (extra.isEmpty()) {
        if (error)
            *error = QStringLiteral("No PEM certificate in %1").arg(pemFile);
        return false;
    }
    // A copy of the current default, so its other TLS settings carry over; nothing takes effect
    // until it is set back.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // The system's certificates are named too: a list of our own replaces their lookup.
    configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return true;
}
