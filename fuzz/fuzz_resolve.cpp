// The mapping of document locations onto the CDN base: whatever a document names, a location
// that is mapped at all lands on the CDN host.
#include "packageclientaccess.h"

#include <cstdlib>

namespace {

PackageClient& client()
{
    static PackageClient* instance = [] {
        auto* c = new PackageClient;
        c->setCdnBase(QStringLiteral("https://cdn.test/base/"));
        return c;
    }();
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString location
        = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const QUrl base(QStringLiteral("https://origin.test/launcher/linux/package.json"));
    const QUrl parsed(location, QUrl::TolerantMode);
    const QUrl resolved = PackageClientTestAccess::resolve(client(), base, location);
    if (!parsed.isRelative() && resolved != parsed && resolved.host() != QStringLiteral("cdn.test"))
        std::abort();
    return 0;
}
