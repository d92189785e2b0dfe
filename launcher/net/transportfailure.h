#pragma once

#include <QString>

class QNetworkReply;
class QUrl;

// What a failed reply tells the player and the log, taken from the reply while it still exists
// so that it can be reported later, or not at all when nobody waits for the file any more.
struct TransportFailure
{
    QString text; // "Download failed: " + the network layer's description, or "Download stopped"
    QString location; // the requested location, without its password
    QString description;
    bool stopped = false; // ended by the launcher itself (it quits), not by the network
    // The server gave no answer: it fell silent, or refused the connection. Another file from
    // the same server would fare no better.
    bool unreachable = false;

    // Logs "Download failed: <location> <description>" as a warning, or a stopped download's
    // "Download stopped: <location>" as information.
    void log() const;
};

// "No data from the server for 30 s", "… for 2 min 30 s": the silence a transfer waited through
// before it gave up, in all its attempts.
QString noDataText(qint64 seconds);

// The failure of a location that is not on the web (`location` as it may be shown): refused
// without a request, as an unreachable one.
TransportFailure refusedLocation(const QString& location);

// The failure of a document body that grew past `limit` bytes, more than any real one holds.
TransportFailure oversizedBody(const QString& location, qint64 limit);

// The failure of `reply`, which finished with an error. Passwords in its locations are left out.
// A reply the launcher aborted is "Download stopped": what arrived of it is no damaged file.
TransportFailure transportFailure(const QNetworkReply* reply);
// The same, logged under `requested`: the location the transfer began with, before redirects.
TransportFailure transportFailure(const QNetworkReply* reply, const QUrl& requested);
// A failure the launcher itself finds in a transfer of `requested` (silence, a redirect it
// refuses), with `description` as the network layer's would be.
TransportFailure transferFailure(const QUrl& requested, const QString& description);
