// Differential target of the directories' element cutter: libxml2's writer
// makes a document of elements with unique names (mixed case, used alike in
// both tags) and texts of scalar values other than controls; lookup::tag must
// give, for each name asked in lower case, libxml2's own reading of that
// element's text trimmed of White_Space, and none where that is empty.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "lookup/directory.hpp"
#include "unicode/unicode.hpp"

using kelvorn::unicode::trim;

namespace {

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool more() const { return at < size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
};

bool wanted(std::uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if (cp == 0xFFFE || cp == 0xFFFF) return false;  // not XML characters
    return cp <= 0x10FFFF;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    const std::size_t count = 1 + in.byte() % 4;
    std::vector<std::pair<std::string, std::string>> elements;
    for (std::size_t i = 0; i < count && in.more(); ++i) {
        std::string name;
        const std::size_t length = 1 + in.byte() % 5;
        for (std::size_t k = 0; k < length; ++k) {
            const std::uint8_t b = in.byte();
            name += static_cast<char>(((b & 0x20) ? 'A' : 'a') + (b % 26));
        }
        bool unique = lower(name) != "root";
        for (const auto& e : elements) unique = unique && lower(e.first) != lower(name);
        std::string text;
        const std::size_t chars = in.byte() % 17;
        for (std::size_t k = 0; k < chars; ++k) {
            const std::uint32_t cp = ((in.byte() << 16) | (in.byte() << 8) | in.byte()) % 0x110000;
            if (wanted(cp)) kelvorn::base::append_utf8(text, cp);
        }
        if (unique) elements.emplace_back(name, text);
    }
    if (elements.empty()) return 0;

    xmlBufferPtr buffer = xmlBufferCreate();
    xmlTextWriterPtr w = xmlNewTextWriterMemory(buffer, 0);
    xmlTextWriterStartDocument(w, nullptr, "UTF-8", nullptr);
    xmlTextWriterStartElement(w, BAD_CAST "root");
    for (const auto& [name, text] : elements) {
        xmlTextWriterStartElement(w, BAD_CAST name.c_str());
        xmlTextWriterWriteString(w, BAD_CAST text.c_str());
        xmlTextWriterFullEndElement(w);
    }
    xmlTextWriterEndElement(w);
    xmlTextWriterEndDocument(w);
    xmlFreeTextWriter(w);
    const std::string document(reinterpret_cast<const char*>(xmlBufferContent(buffer)), xmlBufferLength(buffer));
    xmlBufferFree(buffer);

    // The oracle: no network, no entity expansion, no DTD, no huge documents.
    xmlDocPtr doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr, "UTF-8", XML_PARSE_NONET);
    if (!doc) std::abort();  // libxml2 refused what its own writer made
    std::size_t i = 0;
    for (xmlNodePtr n = xmlDocGetRootElement(doc)->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        xmlChar* content = xmlNodeGetContent(n);
        const std::string theirs(trim(content ? reinterpret_cast<const char*>(content) : ""));
        xmlFree(content);
        const std::optional<std::string> ours = kelvorn::lookup::tag(document, lower(elements.at(i).first));
        if (theirs.empty() ? ours.has_value() : ours != theirs) std::abort();
        ++i;
    }
    xmlFreeDoc(doc);
    if (i != elements.size()) std::abort();
    return 0;
}
