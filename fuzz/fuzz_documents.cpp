// The three distribution document readers on arbitrary bytes.
#include "launcher/documents/documents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body
        = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString os = QStringLiteral("linux");
    const QString arch = QStringLiteral("x86_64");
    QString error;
    const VelMetadata metadata = parseMetadataDocument(body, &error);
    for (const VelPackageInfo& package : metadata.packages)
        selectBuild(package.builds, os, arch);
    selectBuild(metadata.launcherBuilds, os, arch);
    parsePackageDocument(body, &error);
    parseAssetDocument(body, &error);
    return 0;
}
