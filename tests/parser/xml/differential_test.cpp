// Random documents of the supported subset are read by the parser and by libxml2;
// both must see the same names, attributes and texts.
#include "support/library_fixture.h"
#include "xml_test_util.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <random>

using namespace xmltest;

namespace {

// Builds random documents that libxml2 and XMLParser must read alike. One mt19937 makes every
// choice, so the same seed always gives the same document. The recursion through element() shares
// m_budget, which bounds the number of elements whatever the draws.
class Generator {
public:
    explicit Generator(std::uint32_t seed) : m_random(seed) {}

    // The root is forced to take element children. Comments and instructions may stand before and
    // after it, and the declaration comes first in half of the documents.
    std::string document() {
        std::string out;
        if (chance(50)) out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
        misc(out);
        // The budget is reset for each document to 1..400; each child element spends one unit, and
        // the root spends none.
        m_budget = 1 + below(400);
        element(out, 0, true);
        misc(out);
        return out;
    }

private:
    // below(n) yields 0..n-1 and must never get 0; chance(30) is true for 30 of the 100 values of
    // below(100).
    unsigned int below(unsigned int n) { return static_cast<unsigned int>(m_random() % n); }
    bool chance(unsigned int percent) { return below(100) < percent; }

    // blanks is a char array, not a string literal, so sizeof counts exactly its five characters;
    // a run has 0..max of them. The test removes each '\r' again before parsing.
    void blank(std::string& out, unsigned int max = 3) {
        static const char blanks[] = {' ', '\n', '\t', ' ', '\r'};
        for (unsigned int n = below(max + 1); n; --n) out += blanks[below(sizeof(blanks))];
    }

    // A name is a letter or underscore followed by 0..7 more characters; the -1 keeps the
    // literal's terminating zero out of the draw. Names shorter than three characters can never
    // match and are taken at once.
    std::string name() {
        static const char first[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
        static const char rest[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-";
        for (;;) {
            std::string n(1, first[below(sizeof(first) - 1)]);
            for (unsigned int i = below(8); i; --i) n += rest[below(sizeof(rest) - 1)];
            std::string lower = n.substr(0, 3);
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            if (lower != "xml") return n;  // names starting with xml are reserved
        }
    }

    // Characters of texts and values: printable ASCII without the ones that need
    // escaping in XML, some UTF-8 sequences, and (texts only) line breaks.
    std::string characters(bool text, unsigned int max) {
        static const char* const special[] = {"\xC3\xA4", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", ">", "'", "/", "="};
        std::string s;
        for (unsigned int n = below(max + 1); n; --n) {
            // One draw in 20 takes an entry of special. One in 20 gives a line feed or tab in
            // texts; in values that draw falls through to a plain character.
            const unsigned int kind = below(20);
            if (kind == 0)
                s += special[below(sizeof(special) / sizeof(special[0]))];
            else if (kind == 1 && text)
                s += below(2) ? "\n" : "\t";
            else {
                // 32 + below(95) covers 32..126. ']' is kept out so that no "]]>" can appear in a
                // text, which XML does not allow there.
                char c;
                do c = static_cast<char>(32 + below(95));
                while (c == '<' || c == '&' || c == '"' || c == ']');
                s += c;
            }
        }
        return s;
    }

    void misc(std::string& out) {
        for (unsigned int n = below(3); n; --n) {
            blank(out);
            if (chance(50)) {
                // A comment must not contain "--" nor end with '-', since "--->" would not close
                // it properly. So one dash of each pair is removed until no pair is left, and a
                // final dash gets a space after it.
                std::string body = characters(true, 20);
                while (body.find("--") != std::string::npos) body.erase(body.find("--"), 1);
                if (!body.empty() && body.back() == '-') body += ' ';
                out += "<!--" + body + "-->";
            } else {
                std::string target = name();
                // An instruction's "?>" is broken by dropping its '?', repeated while a new one
                // forms; an empty body leaves no blank after the target.
                std::string body = characters(false, 12);
                while (body.find("?>") != std::string::npos) body.erase(body.find("?>"), 1);
                out += "<?" + target + (body.empty() ? "" : " " + body) + "?>";
            }
        }
        blank(out);
    }

    // Attribute names are drawn up to four times and a repeated draw is skipped, so a tag has 0..4
    // distinct attributes. Values never contain '"', '<' or '&', so libxml2's decoded value equals
    // the raw one.
    void element(std::string& out, unsigned int depth, bool root) {
        const std::string n = name();
        out += "<" + n;
        std::map<std::string, bool> used;
        for (unsigned int a = below(5); a; --a) {
            std::string attribute = name();
            if (used[attribute]) continue;
            used[attribute] = true;
            out += " ";
            out += attribute;
            blank(out, 1);
            out += "=";
            blank(out, 1);
            out += "\"" + characters(false, 12) + "\"";
        }
        blank(out, 1);
        // kind 0 is an empty tag, 1 a text and 2 element children; the root always takes children.
        const unsigned int kind = root ? 2 : below(3);
        if (kind == 0) {
            out += "/>";
            return;
        }
        out += ">";
        // Past depth 40, or once the budget is spent, an element meant to take children falls back
        // to this branch, which ends the recursion.
        if (kind == 1 || depth > 40 || m_budget == 0) {
            // Text (at least one character that is not blank), or nothing.
            if (chance(85)) {
                std::string text = characters(true, 30);
                // The appended letter, moved to the front in half the cases, keeps the text from
                // being blank. The 15% branch with only blanks tests that both readers take blank
                // text as no text.
                text += static_cast<char>('a' + below(26));
                if (chance(50)) std::rotate(text.begin(), text.end() - 1, text.end());
                out += text;
            } else {
                blank(out);
            }
        } else {
            // Each of the 1..6 children takes one unit before recursing, and the loop stops once
            // the budget runs out, so a deep first child can leave its later siblings unwritten.
            const unsigned int children = 1 + below(6);
            for (unsigned int i = 0; i < children && m_budget; ++i) {
                --m_budget;
                if (chance(20)) misc(out);
                blank(out);
                element(out, depth + 1, false);
            }
            blank(out);
        }
        // XML allows blanks between the end-tag name and '>', but not between '<' and '/'.
        out += "</" + n;
        blank(out, 1);
        out += ">";
    }

    std::mt19937 m_random;
    unsigned int m_budget = 0;
};

// True for the empty string as well.
bool blankText(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// The reference tree in the notation of xmltest::flatten.
std::string flattenReference(xmlNode* node) {
    std::string out = reinterpret_cast<const char*>(node->name);
    // A std::map lists the attributes by name, the order in which XMLParser gives them.
    std::map<std::string, std::string> attributes;
    for (xmlAttr* a = node->properties; a; a = a->next) {
        // With the inline flag the value comes back with references replaced; a null result counts
        // as an empty value.
        xmlChar* value = xmlNodeListGetString(node->doc, a->children, 1);
        attributes[reinterpret_cast<const char*>(a->name)] = value ? reinterpret_cast<const char*>(value) : "";
        xmlFree(value);
    }
    if (!attributes.empty()) {
        out += "[";
        bool first = true;
        for (const auto& a : attributes) {
            if (!first) out += ",";
            first = false;
            out += a.first + "=" + a.second;
        }
        out += "]";
    }
    std::string text;
    std::vector<xmlNode*> elements;
    // Only element and text children count; comments and instructions are passed over.
    for (xmlNode* c = node->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE)
            elements.push_back(c);
        else if (c->type == XML_TEXT_NODE)
            text += reinterpret_cast<const char*>(c->content);
    }
    // An element with element children shows only those children; the generator puts nothing
    // beside them but blanks.
    if (!elements.empty()) {
        out += "{";
        for (std::size_t i = 0; i < elements.size(); ++i) out += (i ? " " : "") + flattenReference(elements[i]);
        return out + "}";
    }
    // Blank or missing text gives "{}", so an empty tag, an empty pair and a pair holding only
    // blanks all read alike.
    if (blankText(text)) return out + "{}";
    return out + "=\"" + text + "\"";
}

// Ours in the same notation: empty elements and elements without children both
// read as an element without content, as they do for libxml2.
std::string flattenOurs(const XMLNode* node) {
    std::string out = node->getName();
    if (!node->getAttributes().empty()) {
        out += "[";
        bool first = true;
        for (const XMLAttribute& a : node->getAttributes()) {
            if (!first) out += ",";
            first = false;
            out += std::string(a.name) + "=" + a.value;
        }
        out += "]";
    }
    // The text goes out raw; the generator never emits '&', so raw and decoded texts agree.
    if (node->getType() == XMLNode::NODE_TEXT) return out + "=\"" + node->getText() + "\"";
    out += "{";
    bool first = true;
    // Every node that is not a text node is taken to be an XMLNodeElements.
    for (const XMLNode* c = static_cast<const XMLNodeElements*>(node)->getFirstElement(); c; c = c->getNextSibling()) {
        out += (first ? "" : " ") + flattenOurs(c);
        first = false;
    }
    return out + "}";
}

}  // namespace

class XMLDifferentialTest : public nuratest::LibraryTest {};

// Seeds 1..400 make the run repeatable, and each failure reports its seed and document.
TEST_F(XMLDifferentialTest, RandomDocumentsReadAsLibxml2ReadsThem) {
    xmlInitParser();
    for (std::uint32_t seed = 1; seed <= 400; ++seed) {
        Generator generator(seed);
        std::string text = generator.document();
        // Both readers see the same bytes; line ends are kept as \n only, since an
        // XML reader turns \r\n into \n and this parser keeps texts raw.
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        // NONET keeps libxml2 off the network; NOERROR and NOWARNING silence its reports, so a
        // refusal shows only as a null document.
        xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "doc.xml", nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        ASSERT_NE(doc, nullptr) << "the generator made a document libxml2 refuses (seed " << seed << "):\n" << text;
        // The tree is flattened before xmlFreeDoc, which frees every node it points at.
        const std::string expected = flattenReference(xmlDocGetRootElement(doc));
        xmlFreeDoc(doc);

        XMLParser parser;
        std::vector<char> buffer;
        std::string actual;
        // The lambda's exception is captured; an empty message means the parse threw nothing.
        Failure f = thrown([&] { actual = flattenOurs(parseText(parser, buffer, text)); });
        ASSERT_EQ(f.message, "") << "seed " << seed << ":\n" << text;
        ASSERT_EQ(actual, expected) << "seed " << seed << ":\n" << text;
        // The copying mode reads the same tree.
        XMLParser copying;
        // The true flag asks parseText for the copying mode; the same buffer vector is reused.
        ASSERT_EQ(flattenOurs(parseText(copying, buffer, text, true)), expected) << "seed " << seed;
    }
}

// Documents that lose data if read leniently: both readers must refuse them.
TEST_F(XMLDifferentialTest, TrailingContentAndRepeatedAttributesAreRefusedByBoth) {
    xmlInitParser();
    for (std::uint32_t seed = 1; seed <= 100; ++seed) {
        // Seeds 1..100 give the same documents as the first test, which libxml2 accepts.
        const std::string text = Generator(seed).document();
        std::string repeated = text;
        std::size_t root = 0;
        // Skips each '<' that opens the declaration, a comment or an instruction. Generated texts
        // hold no '<', so the first '<' followed by a letter or underscore opens the root.
        while ((root = repeated.find('<', root)) != std::string::npos && !std::isalpha(repeated[root + 1]) &&
               repeated[root + 1] != '_')
            ++root;
        ASSERT_NE(root, std::string::npos);
        // The root's name ends at the first blank, '/' or '>'; inserting there gives the root the
        // attribute dup twice.
        const std::size_t nameEnd = repeated.find_first_of(" \t\r\n/>", root);
        repeated.insert(nameEnd, " dup=\"1\" dup=\"2\"");
        // Four broken forms: a second root, text after the root, a comment followed by another
        // root, and a repeated attribute.
        for (const std::string& bad :
             {text + "<second/>", text + "\ntext after", text + "<!-- c --><r><a/></r>", repeated}) {
            xmlDoc* doc = xmlReadMemory(bad.data(), static_cast<int>(bad.size()), "doc.xml", nullptr,
                                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
            EXPECT_EQ(doc, nullptr) << "seed " << seed << ":\n" << bad;
            xmlFreeDoc(doc);
            XMLParser parser;
            std::vector<char> buffer;
            Failure f = thrown([&] { parseText(parser, buffer, bad); });
            EXPECT_EQ(f.type, "XMLParserException") << "seed " << seed << ":\n" << bad;
        }
    }
}
