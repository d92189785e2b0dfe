// The hint document reader and the HTML rebasing on arbitrary documents.
#include "app/hints.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body
        = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const QVector<vanor::app::Hint> hints = vanor::app::parseHints(body);
    for (const vanor::app::Hint& hint : hints) {
        if (hint.richText.isEmpty())
            std::abort(); // the reader never keeps an empty hint
        vanor::app::hintHtml(hint, QStringLiteral("https://cdn.test/"));
    }
    vanor::app::hasRichHints(hints);
    vanor::app::randomHint(hints);
    vanor::app::hintTexts(body);
    return 0;
}
