#pragma once

#include <QProcessEnvironment>
#include <QString>

// Files through which a running client talks to the launcher; only their presence counts.
struct ClientMarkers
{
    QString restart; // ".restart": run the start-up flow again once the client has ended
    QString show; // ".show-launcher": show the launcher window now
    QString ssoSwitch; // ".sso-switch": the client's own; the launcher only clears it

    static ClientMarkers in(const QString& dataDir);
    void removeAll() const;
};

// The environment a client is started with: the launcher's own, plus what tells the client
// how it was started, where its markers, assets and login portal are.
QProcessEnvironment clientEnvironment(const QProcessEnvironment& launcherEnvironment,
                                      const QString& revision, const ClientMarkers& markers,
                                      const QString& launcherBin, const QString& assetBase);
