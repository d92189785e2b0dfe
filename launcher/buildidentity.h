#pragma once

#include <QString>
#include <QStringList>

// What sets one launcher executable apart from another built from the same libraries: its
// version and the publication keys it trusts. Each executable links one generated definition
// (cmake/LauncherIdentity.cmake), so no setting at run time can change either.

// "dev" for development builds, which never update themselves.
QString launcherBuildVersion();
// Ed25519 public keys, base64 of the raw 32 bytes. None: publications are read unchecked.
QStringList trustedPublicationKeys();
