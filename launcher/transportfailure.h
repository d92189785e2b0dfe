#pragma once

#include <QString>

class QNetworkReply;

// What a failed reply tells the player and the log, taken from the reply while it still exists
// so that it can be reported later, or not at all when nobody waits for the file any more.
struct TransportFailure
{
    QString text; // "Download failed: " + the network layer's description
    QString location; // the requested location, without its password
    QString description;

    // Logs "Download failed: <location> <description>" as a warning.
    void log() const;
};

// The failure of `reply`, which finished with an error. Passwords in its locations are left out.
TransportFailure transportFailure(const QNetworkReply* reply);
