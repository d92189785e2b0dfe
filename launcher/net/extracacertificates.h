#pragma once

#include <QString>

// Trusts the CA certificates of a PEM file, in addition to the system's, for every TLS
// connection this process opens afterwards: for a CDN behind a private certificate authority.
// False, with the reason in `error`, when the file cannot be read or holds no certificate;
// nothing changes then.
bool trustExtraCaCertificates(const QString& pemFile, QString* error);
