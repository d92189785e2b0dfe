// The three distribution document readers on arbitrary bytes.
#include "launcher/package.h"

#include <QCoreApplication>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body
        = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    static PackageClient client; // no data folder: nothing is written
    QString error;
    const VelMetadata metadata = client.parseMetadata(body, &error);
    for (const VelPackageInfo& package : metadata.packages)
        PackageClient::matchBuild(package.builds, client.hostOs(), client.hostArch());
    PackageClient::matchBuild(metadata.launcherBuilds, client.hostOs(), client.hostArch());
    client.parsePackage(body, &error);
    client.parseAssetFiles(body, &error);
    return 0;
}
