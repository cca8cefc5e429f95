// Conditions written as text: every translation is read back with the formula
// parser and evaluated against host variables, so the tests check meaning, not
// the shape of the XML.
#include "parse_support.h"

#include <nura/common/parser/formula/texttranslator.h>

#include <string>

namespace parsetest { namespace {

using Vec3f = Math::Vec3<float>;

// Fixture for text conditions: SetUp declares each Host field under one name to both the parser's
// resolver and the translator's table, so a text that translates also parses and evaluates against
// live host values. Tests change a field and run the same text again.
class TextTest : public ParseTest {
protected:
    // The defaults are part of the tests: "-distance" expects -7.25, "hp == -(-5)" relies on hp
    // being 5, and "position.z == 3" relies on the third component of position.
    struct Host {
        int hp = 5;
        float distance = 7.25f;
        unsigned int state = 3;
        bool alive = true;
        long long wide = -9000000000LL;
        signed char small = -3;
        double precise = 0.125;
        Text name = Text("bob");
        Vec3f position{1.0f, 2.0f, 3.0f};
        Math::Vec2<float> flat{0.5f, 0.25f};
        // Both containers start empty; ComponentsElementsAndMemberFunctions fills them before it
        // indexes them.
        Container::Vector<int> inventory;
        Container::Vector<Vec3f> waypoints;
    };

    void SetUp() override {
        ParseTest::SetUp();
        // Host is created before any declare call, because every declared address points into it;
        // it must stay alive while trees built from these texts are evaluated.
        host.reset(new Host);
        table.reset(new TextVariableTable);
        // Each name here is the one the texts use. A missing declaration shows up as an "unknown
        // variable" refusal.
        declare("hp", &host->hp);
        declare("distance", &host->distance);
        declare("state", &host->state);
        declare("alive", &host->alive);
        declare("wide", &host->wide);
        declare("small", &host->small);
        declare("precise", &host->precise);
        declare("name", &host->name);
        declare("position", &host->position);
        declare("flat", &host->flat);
        declare("inventory", &host->inventory);
        declare("waypoints", &host->waypoints);
    }
    // Everything that holds library memory is released before the base TearDown runs: the table
    // first, then host, then the refusal's message.
    void TearDown() override {
        table.reset();
        host.reset();             // its string lives on library memory
        problem.message.clear();  // its text lives on library memory
        // clear() alone keeps the capacity, which is still library memory; shrink_to_fit gives it
        // back.
        problem.message.shrink_to_fit();
        ParseTest::TearDown();
    }

    // Registers one address twice: with the base fixture's resolver for parsing and evaluation,
    // and with the translator's table under the datatype name that datatypeIDOf<T> selects, so
    // both sides agree on the type behind the name. A failing ASSERT_TRUE returns from declare
    // only, and SetUp goes on.
    template <typename T>
    void declare(const char* name, T* address) {
        ASSERT_TRUE(resolver->addVariable(Text(name), address));
        table->addVariable(Text(name), ReflectionInterface::getDatatypeManager()->getDatatypeName(
                                           Parser::Formula::Detail::datatypeIDOf<T>()));
    }

    // The XML of `text`, or "" after a refusal (kept in `problem`).
    std::string translate(const std::string& text, const char* result = "") {
        Text xml;
        // Resets problem first, so a column or message from an earlier call never describes this
        // one.
        problem = TextTranslator::Error();
        // On refusal the output is left as it was (see RefusalLeavesTheOutputAlone), so the empty
        // string returned here is the only sign of failure. `result` names the datatype the whole
        // expression must have, as "Boolean" does below.
        if (!TextTranslator::translate(Text(text.c_str()), *table, xml, problem, Text(result))) return std::string();
        return xml.c_str();
    }
    // Translates and parses; the test fails when either refuses.
    Tree compile(const std::string& text) {
        const std::string xmlText = translate(text);
        // A successful translation is never empty, since it starts with "<formula", so an empty
        // result means the translator refused.
        if (xmlText.empty()) {
            ADD_FAILURE() << text << ": " << problem.message.c_str();
            return Tree();
        }
        Tree tree = parse(xmlText);
        // The XML is printed with the parser's error, so the message shows exactly what the parser
        // was given.
        if (!tree) ADD_FAILURE() << text << ": " << error.message.c_str() << "\n" << xmlText;
        return tree;
    }
    template <typename T>
    T run(const std::string& text) {
        Tree tree = compile(text);
        // Returns T() when compile failed; the failure is already recorded, and the caller's
        // comparison then runs against the default value.
        return tree ? eval<T>(tree) : T();
    }
    // The message of a refusal, which must point at `column`.
    std::string refusal(const std::string& text, unsigned int column, const char* result = "") {
        // Checks both that nothing was produced and where the refusal points. Columns start at 1
        // and count characters.
        const std::string xmlText = translate(text, result);
        EXPECT_EQ(xmlText, "") << text;
        EXPECT_EQ(problem.column, column) << text << ": " << problem.message.c_str();
        return problem.message.c_str();
    }
    // Names the datatype of the parsed tree's root, which is the type the whole expression
    // evaluates to; it is "" when compile failed.
    std::string datatypeOf(const std::string& text) {
        Tree tree = compile(text);
        return tree ? ReflectionInterface::getDatatypeManager()->getDatatypeName(tree->getDatatypeID()).c_str() : "";
    }

    std::unique_ptr<Host> host;
    std::unique_ptr<TextVariableTable> table;
    // Holds the last refusal from translate and is reset on every call.
    TextTranslator::Error problem;
};

TEST_F(TextTest, TheBreakpointConditionMeansWhatItSays) {
    const std::string condition = "hp < 10 and distance > 5.5 or state == 3";
    // Each case moves one part of the condition: {5, 5.5f, 0} fails because distance > 5.5 is
    // strict, {40, 1.0f, 3} holds through state alone, and {9, 5.6f, 1} holds through hp and
    // distance.
    struct Case {
        int hp;
        float distance;
        unsigned int state;
    } cases[] = {{5, 7.25f, 0}, {5, 5.5f, 0}, {40, 7.25f, 0}, {40, 1.0f, 3}, {40, 1.0f, 2}, {9, 5.6f, 1}};
    for (const Case& c : cases) {
        host->hp = c.hp;
        host->distance = c.distance;
        host->state = c.state;
        // The expectation is the same condition written in C++, so it also checks that and binds
        // tighter than or.
        EXPECT_EQ(run<bool>(condition), (c.hp < 10 && c.distance > 5.5f) || c.state == 3u)
            << c.hp << " " << c.distance << " " << c.state;
    }
    // Each literal has the datatype of the variable it meets.
    const std::string xmlText = translate(condition, "Boolean");
    // The text is translated with "Boolean" required. The XML must hold each literal typed as the
    // variable on its left: 3 as state's UnsignedInteger32, 5.5 as Float, and 10 as Integer32.
    EXPECT_NE(xmlText.find("<rhs datatype=\"UnsignedInteger32\" expressiontype=\"value\"><value>3</value>"),
              std::string::npos)
        << xmlText;
    EXPECT_NE(xmlText.find("<rhs datatype=\"Float\" expressiontype=\"value\"><value>5.5</value>"), std::string::npos);
    EXPECT_NE(xmlText.find("<rhs datatype=\"Integer32\" expressiontype=\"value\"><value>10</value>"),
              std::string::npos);
}

TEST_F(TextTest, PrecedenceAndAssociativity) {
    host->hp = 5;
    EXPECT_EQ(run<int>("2 + 3 * 4"), 14);
    EXPECT_EQ(run<int>("(2 + 3) * 4"), 20);
    // Subtraction is left associative: (10 - 4) - 3 = 3, whereas grouping to the right would give
    // 9. Likewise 100 / 10 / 5 = 2, not 50.
    EXPECT_EQ(run<int>("10 - 4 - 3"), 3);
    EXPECT_EQ(run<int>("100 / 10 / 5"), 2);
    // With hp at 5, 5 - 10 + 1 = -4, so * binds tighter than both - and +.
    EXPECT_EQ(run<int>("hp - 2 * hp + 1"), -4);
    EXPECT_EQ(run<int>("hp * (hp - (1 + 1)) / 3"), 5);
    EXPECT_EQ(run<int>("7 / 2"), 3);  // whole numbers alone are Integer32
    // and binds tighter than or; not is looser than comparisons.
    EXPECT_TRUE(run<bool>("true or false and false"));
    EXPECT_FALSE(run<bool>("(true or false) and false"));
    EXPECT_TRUE(run<bool>("not true or true"));
    EXPECT_FALSE(run<bool>("not (true or true)"));
    // This reads as not (hp < 3), which is true for hp 5. Applying not to hp alone would be
    // refused (see "not hp" in TypeErrorsPointAtTheOperator).
    EXPECT_TRUE(run<bool>("not hp < 3 and hp == 5"));
    EXPECT_TRUE(run<bool>("not not alive"));
    EXPECT_TRUE(run<bool>("hp + 1 > 2 * 2 + 1"));
    // Compares two Booleans. The parentheses are needed because a comparison cannot follow another
    // comparison (see "0 < hp < 10").
    EXPECT_TRUE(run<bool>("alive == (hp == 5)"));
}

TEST_F(TextTest, UnaryMinus) {
    host->hp = 5;
    EXPECT_EQ(run<int>("-2 * 3"), -6);
    EXPECT_EQ(run<int>("2 - -3"), 5);
    EXPECT_EQ(run<int>("- - 4"), 4);
    EXPECT_EQ(run<int>("-hp * 2"), -10);  // binds tighter than *
    EXPECT_EQ(run<int>("-(hp + 1)"), -6);
    // The two minus signs are two negations, not a decrement: -(-5) = 5.
    EXPECT_EQ(run<int>("--hp"), 5);
    EXPECT_FLOAT_EQ(run<float>("-distance"), -7.25f);
    EXPECT_TRUE(run<bool>("hp == -(-5)"));
    // A signed literal is one number: the smallest Integer32 fits.
    EXPECT_TRUE(run<bool>("hp > -2147483648"));
    // As with -2147483648 above, the sign belongs to the literal; 2147483648 without its sign
    // would not fit Integer32. Here the literal takes Integer64 from wide and matches Host::wide.
    EXPECT_TRUE(run<bool>("wide == -9000000000"));
    // Vectors are negated component-wise.
    Tree negated = compile("-position");
    ASSERT_NE(negated, nullptr);
    // Vector results are read untyped.
    const Vec3f v = evalUntyped<Vec3f>(negated);
    EXPECT_EQ(v.x, -1.0f);
    EXPECT_EQ(v.z, -3.0f);
}

TEST_F(TextTest, LiteralsTakeTheDatatypeOfTheVariableTheyMeet) {
    // An integer literal next to a variable is written in the variable's datatype, on whichever
    // side it stands.
    EXPECT_EQ(datatypeOf("state + 1"), "UnsignedInteger32");
    EXPECT_EQ(datatypeOf("1 + state"), "UnsignedInteger32");
    EXPECT_EQ(datatypeOf("distance * 2"), "Float");
    // The all-literal group (2 + 3) takes Double from precise rather than Integer32.
    EXPECT_EQ(datatypeOf("(2 + 3) * precise"), "Double");
    EXPECT_EQ(datatypeOf("wide - 1"), "Integer64");
    EXPECT_EQ(datatypeOf("1 + 0.5"), "Float");  // literals alone: Float once one has a fraction
    EXPECT_EQ(datatypeOf("2 * 3"), "Integer32");
    // 2.0 makes the whole division Float: 7 / 2.0 = 3.5, unlike 7 / 2 = 3.
    EXPECT_FLOAT_EQ(run<float>("7 / 2.0"), 3.5f);
    // Integer32 and UnsignedInteger32 mix; the left operand decides.
    EXPECT_EQ(datatypeOf("state + hp"), "UnsignedInteger32");
    // Float mixed with Integer32 is refused instead (see "distance + hp > 1").
    EXPECT_EQ(datatypeOf("hp + state"), "Integer32");

    host->state = 3000000000u;
    // With state at 3000000000, the literal 2999999999, which exceeds Integer32, is written as
    // UnsignedInteger32 and the comparison holds.
    EXPECT_TRUE(run<bool>("state > 2999999999"));  // beyond Integer32 but an UnsignedInteger32
    host->small = -3;
    EXPECT_TRUE(run<bool>("small == -3"));
    // 0.125 * 8 is exactly 1 in Double, so the exact equality holds.
    EXPECT_TRUE(run<bool>("precise * 8 == 1"));
    // Exponents in either case, and fractions without a leading or trailing digit, are all read as
    // numbers.
    EXPECT_TRUE(run<bool>("distance > 1e-3 and distance < 1E3"));
    EXPECT_TRUE(run<bool>("distance >= .25 and distance < 8."));
}

TEST_F(TextTest, LiteralsThatTheirDatatypeCannotHold) {
    // Columns are 1-based character positions. "hp < " takes five characters, so the literal
    // starts at 6.
    EXPECT_EQ(refusal("hp < 3000000000", 6),
              "the number 3000000000 at column 6 does not fit Integer32 (the "
              "datatype of 'hp')");
    EXPECT_EQ(refusal("hp < 5.5", 6),
              "the number 5.5 at column 6 is not a whole number, but Integer32 (the datatype of 'hp') takes whole "
              "numbers only");
    // The column of a negative literal is its sign: "state == " takes nine characters.
    EXPECT_EQ(refusal("state == -1", 10),
              "the number -1 at column 10 does not fit UnsignedInteger32 (the datatype of 'state')");
    // Integer08 holds -128 to 127, so 128 is one too many.
    EXPECT_EQ(refusal("small > 128", 9), "the number 128 at column 9 does not fit Integer08 (the datatype of 'small')");
    // 1e2 equals 100, but it is still refused for an Integer32 variable.
    refusal("hp == 1e2", 7);  // written with an exponent: not a whole number
    // The literal group takes Integer32 from hp, so 0.5 at column 11 is refused inside the
    // parentheses.
    refusal("hp < (2 + 0.5)", 11);
    // The number is larger than any Integer64.
    refusal("wide > 99999999999999999999", 8);
    // The number is above the largest Float, which is about 3.4e38.
    refusal("distance < 1e39", 12);
    // A literal that is out of range is refused even when it meets no variable.
    refusal("1e999 > 0.5", 1);
    // Numbers are refused for vector and Boolean variables, whatever their value.
    EXPECT_EQ(refusal("position == 1", 13),
              "the number 1 at column 13 cannot be used with Vec3f (the datatype of 'position')");
    EXPECT_EQ(refusal("alive == 1", 10),
              "the number 1 at column 10 cannot be used with Boolean (the datatype of "
              "'alive')");
}

TEST_F(TextTest, StringsMeetOnlyStrings) {
    // Strings may be quoted with either " or ', and < orders them, here "bob" before "c".
    EXPECT_TRUE(run<bool>("name == \"bob\""));
    EXPECT_TRUE(run<bool>("name == 'bob' and name != 'bobby' and name < 'c'"));
    // + concatenates strings.
    EXPECT_TRUE(run<bool>("name + '!' == \"bob!\""));
    // Characters the XML or its entity decoding would take otherwise survive.
    const char* texts[] = {"a<b & \"c\" 'd'", "&lt;",       "&amp;lt;",         "&#65;", "  ", " x ",
                           "tab\there",       "line\nnext", "\xc3\xa9t\xc3\xa9"};
    // Each text is stored in name and then written as a single-quoted literal, so these characters
    // must pass through the translator's XML and come back unchanged from the parser.
    for (const char* text : texts) {
        host->name = Text(text);
        std::string escaped;
        // Escapes what the dialect needs: a backslash before ' and before \, and \n for a newline.
        // The tab is written raw.
        for (const char* p = text; *p; ++p) {
            if (*p == '\'' || *p == '\\') escaped += '\\';
            if (*p == '\n') {
                escaped += "\\n";
                continue;
            }
            escaped += *p;
        }
        EXPECT_TRUE(run<bool>("name == '" + escaped + "'")) << text;
    }
    EXPECT_EQ(refusal("hp == \"3\"", 7), "a string at column 7 cannot be used with Integer32 (the datatype of 'hp')");
    EXPECT_EQ(refusal("name == 3", 9), "the number 3 at column 9 cannot be used with String (the datatype of 'name')");
    // When neither side is a variable, the refusal points at the operator and names both kinds of
    // operand.
    EXPECT_EQ(refusal("'a' == 3", 5), "'==' at column 5 cannot compare a string with a number");
    EXPECT_EQ(refusal("'a' + 3 == name", 5), "'+' at column 5 cannot combine a string with a number");
    // An empty string is allowed only as one side of a comparison; here it is an operand of +.
    EXPECT_EQ(refusal("name + '' == name", 8), "an empty string at column 8 can only be compared with a string");
    // Comparing two empty strings is refused outright.
    EXPECT_EQ(refusal("'' == ''", 4), "'==' at column 4 compares two empty strings");
    EXPECT_EQ(refusal("hp == ''", 7), "a string at column 7 cannot be used with Integer32 (the datatype of 'hp')");
    // An unterminated string is reported at its opening quote.
    EXPECT_EQ(refusal("name == 'bob", 9), "unterminated string at column 9");
    // The column is the backslash that starts the escape.
    EXPECT_EQ(refusal("name == 'b\\qb'", 11), "unknown escape sequence at column 11");
    // The column is the operator, since String has no *.
    EXPECT_EQ(refusal("name * 'x' == name", 6), "'*' at column 6 is not available for the datatype String ('name')");
}

// The dialect cannot write "", so comparisons with it go over the length.
TEST_F(TextTest, ComparisonsWithTheEmptyString) {
    // Each condition is checked against the same comparison done on std::string, once for an empty
    // name and once for a non-empty one. The expected array below must stay in the same order as
    // these conditions.
    const char* conditions[] = {"name == ''", "name != ''", "name < ''", "name <= ''", "name > ''",
                                "name >= ''", "'' == name", "'' < name", "'' >= name", "(name + 'x') > ''"};
    for (const char* value : {"", "bob"}) {
        host->name = Text(value);
        const std::string n = value;
        // The last entry is always true, because name + 'x' is never empty.
        const bool expected[] = {n == "", n != "", n<"", n <= "", n> "", n >= "", "" == n, "" < n, "" >= n, true};
        for (std::size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i)
            EXPECT_EQ(run<bool>(conditions[i]), expected[i]) << conditions[i] << " with '" << value << "'";
    }
}

TEST_F(TextTest, SyntaxErrorsPointAtTheToken) {
    // Unknown names are reported at their first character.
    EXPECT_EQ(refusal("hq < 10", 1), "unknown variable 'hq' at column 1");
    EXPECT_EQ(refusal("hp < 10 and hq", 13), "unknown variable 'hq' at column 13");
    // A missing ')' at the end points one past the last character (column 19 for an 18-character
    // text) and names where the '(' opened.
    EXPECT_EQ(refusal("(hp < 10 and alive", 19), "expected ')' at column 19 to close '(' of column 1");
    EXPECT_EQ(refusal("(hp < 10 alive)", 10), "expected ')' at column 10, found 'alive'");
    EXPECT_EQ(refusal("hp < 10)", 8), "unmatched ')' at column 8");
    EXPECT_EQ(refusal("hp <", 5), "unexpected end of the expression at column 5");
    // Even an empty text reports column 1.
    EXPECT_EQ(refusal("", 1), "unexpected end of the expression at column 1");
    EXPECT_EQ(refusal("hp * * 2", 6), "expected a value at column 6, found '*'");
    EXPECT_EQ(refusal("hp 3", 4), "unexpected '3' at column 4");
    // Operators from other languages get a hint toward the dialect's spelling.
    EXPECT_EQ(refusal("hp = 3", 4), "'=' is not an operator at column 4; compare with '=='");
    EXPECT_EQ(refusal("alive && alive", 7), "'&&' is not an operator at column 7; write 'and'");
    EXPECT_EQ(refusal("!alive", 1), "'!' is not an operator at column 1; negate with 'not'");
    // Chained comparisons are refused rather than read as (0 < hp) < 10. The column is the second
    // '<'.
    EXPECT_EQ(refusal("0 < hp < 10", 8),
              "'<' at column 8 cannot follow another comparison; join comparisons with "
              "'and'");
    EXPECT_EQ(refusal("hp < 5abc", 6), "malformed number '5abc' at column 6");
    EXPECT_EQ(refusal("hp < 1.2.3", 6), "malformed number '1.2.3' at column 6");
    // '@' is no token at all. In the next check, the two characters between the quotes take four
    // bytes, so counting bytes would give column 20 instead of 18.
    EXPECT_EQ(refusal("hp @ 3", 4), "unexpected character '@' at column 4");
    // Columns count characters, not bytes.
    EXPECT_EQ(refusal("name == '\xc3\xa9\xc3\xa9' and hq", 18), "unknown variable 'hq' at column 18");
}

TEST_F(TextTest, TypeErrorsPointAtTheOperator) {
    // Type errors point at the operator and name the offending operand, together with its variable
    // when there is one.
    EXPECT_EQ(refusal("hp and alive", 4), "'and' at column 4 needs Boolean operands; the left one is Integer32 ('hp')");
    EXPECT_EQ(refusal("alive or 1", 7), "'or' at column 7 needs Boolean operands; the right one is Integer32");
    EXPECT_EQ(refusal("not hp", 1), "'not' at column 1 needs a Boolean operand, not Integer32 ('hp')");
    // Float with Integer32 does not mix, unlike Integer32 with UnsignedInteger32.
    EXPECT_EQ(refusal("distance + hp > 1", 10),
              "'+' at column 10 cannot be applied to different datatypes: Float ('distance') and Integer32 ('hp')");
    EXPECT_EQ(refusal("-alive", 1), "'-' at column 1 cannot negate Boolean ('alive')");
    EXPECT_EQ(refusal("-name", 1), "'-' at column 1 cannot negate String ('name')");
    // An unsigned variable cannot be negated, even where the other side is signed.
    EXPECT_EQ(refusal("hp < -state", 6), "'-' at column 6 cannot negate the unsigned UnsignedInteger32 ('state')");
    // (1 + 2) takes UnsignedInteger32 from state, so its negation is refused. No variable is named
    // because the operand has none.
    EXPECT_EQ(refusal("state == -(1 + 2)", 10), "'-' at column 10 cannot negate the unsigned UnsignedInteger32");
    EXPECT_EQ(refusal("position < position", 10),
              "'<' at column 10 is not available for the datatype Vec3f ('position')");
    EXPECT_EQ(refusal("alive < true", 7), "'<' at column 7 is not available for the datatype Boolean ('alive')");
    // A condition must be Boolean when the caller asks for it.
    EXPECT_EQ(refusal("hp + 1", 1, "Boolean"), "the expression at column 1 is of datatype Integer32, not Boolean");
    // The third argument requires a Boolean root. "hp + 1" is refused above for its Integer32
    // root, while a comparison passes.
    EXPECT_NE(translate("hp > 1", "Boolean"), "");
    // A variable whose declared datatype is not registered.
    table->addVariable(Text("odd"), Text("Quaternion"));
    // "odd" is declared to the translator only, under a datatype name the manager does not know,
    // and the refusal comes at its first use.
    EXPECT_EQ(refusal("odd == odd", 1), "variable 'odd' has the unknown datatype 'Quaternion' at column 1");
}

TEST_F(TextTest, ComponentsElementsAndMemberFunctions) {
    // inventory becomes {4, 7, 5} and waypoints becomes {(0,0,1), (3,4,0)}; position stays
    // (1,2,3).
    for (int item : {4, 7, 5}) host->inventory.push_back(item);
    host->waypoints.push_back(Vec3f(0.0f, 0.0f, 1.0f));
    host->waypoints.push_back(Vec3f(3.0f, 4.0f, 0.0f));
    // Worked values: position.x + position.z * 2 = 1 + 6 = 7, inventory[state - 2] is inventory[1]
    // = 7, waypoints[1] has length sqrt(9 + 16) = 5, and the distance from (1,2,3) to (0,0,1) is
    // sqrt(1 + 4 + 4) = 3. waypoints.Size() is 2, and inventory[2] = 5. Both the Size(inventory)
    // and inventory.Size() forms are accepted.
    const char* holding[] = {
        "position.x < position.y and position.z == 3",
        "position.x + position.z * 2 == 7 and -position.x < 0",
        "inventory[2] == 5 and inventory[0] < inventory[1] and inventory[state - 2] == 7",
        "inventory[7] == 0 and inventory[-1] == 0",  // beyond the end: the default value
        "inventory.Size() == 3 and Size(inventory) > 2 and name.GetLength() == 3",
        "waypoints[1].GetLength() == 5 and waypoints[1].y == 4 and GetDistance(position, waypoints[0]) == 3",
        "inventory[waypoints.Size()] == 5 and position.GetComponent(2) == 3",
    };
    for (const char* text : holding) EXPECT_TRUE(run<bool>(text)) << text;
    // After these changes both parts of the or fail: inventory[2] is 6 and position.x is 2.5.
    host->inventory[2] = 6;
    host->position.x = 2.5f;
    EXPECT_FALSE(run<bool>("inventory[2] == 5 or position.x < 2"));
    // Literals take the datatype of the component or element they meet.
    EXPECT_NE(translate("position.x > 2").find("<rhs datatype=\"Float\" expressiontype=\"value\"><value>2</value>"),
              std::string::npos);
    // The component's Float reaches the literal, both for the 2 translated above and for the
    // refused string here.
    EXPECT_EQ(refusal("position.x == 'a'", 15),
              "a string at column 15 cannot be used with Float (the datatype of 'position.x')");
    // Size() returns UnsignedInteger32, so -1 does not fit.
    EXPECT_EQ(refusal("inventory.Size() == -1", 21),
              "the number -1 at column 21 does not fit UnsignedInteger32 (the datatype of 'inventory.Size()')");
    EXPECT_EQ(refusal("inventory[1] and alive", 14),
              "'and' at column 14 needs Boolean operands; the left one is Integer32 ('inventory[1]')");

    // Each refusal points at the member, the bracket or the function's name.
    EXPECT_EQ(refusal("flat.z > 1", 6), "unknown member 'z' of Vec2f at column 6");
    // The column is the member name after '.', and for the lines below it is the '[' itself, the
    // first character of an index, or the function's name.
    EXPECT_EQ(refusal("hp.x", 4), "unknown member 'x' of Integer32 at column 4");
    EXPECT_EQ(refusal("hp[1]", 3), "'[' at column 3 cannot index Integer32 ('hp')");
    // Only the two 32-bit integer types can serve as an index.
    EXPECT_EQ(refusal("inventory[distance] > 1", 11),
              "the index at column 11 must be Integer32 or UnsignedInteger32, not Float ('distance')");
    // Column 16 is one past the end of the 15-character text.
    EXPECT_EQ(refusal("inventory[1 > 2", 16), "expected ']' at column 16 to close '[' of column 10");
    EXPECT_EQ(refusal("position.Foo()", 10), "unknown function 'Foo' of Vec3f at column 10");
    EXPECT_EQ(refusal("Foo() > 1", 1), "unknown function 'Foo' at column 1");
    EXPECT_EQ(refusal("position.GetDistance(1) > 1", 10),
              "the function 'GetDistance' of Vec3f at column 10 cannot be called with (Integer32)");
    // A function that returns nothing cannot be used as a value.
    EXPECT_EQ(refusal("inventory.Clear()", 11),
              "the function 'Clear' of Container[Integer32] at column 11 gives no value");
    EXPECT_EQ(refusal("position. 3", 11), "expected a member name after '.' at column 11, found '3'");
    EXPECT_EQ(refusal("Size(inventory", 15), "expected ')' at column 15 to close '(' of column 5");
    // The trailing comma leaves an empty argument.
    EXPECT_EQ(refusal("Size(inventory,) > 1", 16), "expected a value at column 16, found ')'");
}

TEST_F(TextTest, NestingStaysWithinWhatTheParserAccepts) {
    // Each operator is one level of XML; the formula parser takes 200 levels.
    std::string chain = "hp";
    // 199 additions make 200 levels together with the leaf, and 1 + 199 = 200.
    for (int i = 0; i < 199; ++i) chain += " + 1";
    host->hp = 1;
    EXPECT_EQ(run<int>(chain), 200);
    // The 200th addition goes over the limit. Its '+' is the third character from the end, at
    // column size - 2.
    chain += " + 1";
    EXPECT_NE(refusal(chain, static_cast<unsigned int>(chain.size() - 2)).find("nested too deeply"), std::string::npos);

    // Parentheses do not add levels, but are bounded so the stack is.
    EXPECT_EQ(run<int>(std::string(150, '(') + "hp" + std::string(150, ')')), 1);
    // 150 nested parentheses still evaluate to hp. With 100000, the first 200 '(' are accepted and
    // the 201st is refused.
    const std::string deep = std::string(100000, '(') + "hp" + std::string(100000, ')');
    EXPECT_EQ(refusal(deep, 201), "expression is nested too deeply at column 201");
    // Unary minus has the same bound, counted in signs.
    EXPECT_NE(refusal(std::string(100000, '-') + "hp", 201).find("nested too deeply"), std::string::npos);
    std::string nots;
    for (int i = 0; i < 300; ++i) nots += "not ";
    // Each "not " is four characters, so the 201st not starts at column 200 * 4 + 1 = 801.
    EXPECT_EQ(refusal(nots + "alive", 801), "expression is nested too deeply at column 801");
    std::string indices, closing;
    for (int i = 0; i < 100000; ++i) indices += "inventory[", closing += "]";
    // Each "inventory[" is ten characters, so the 201st ends with its '[' at column 2010.
    EXPECT_EQ(refusal(indices + "1" + closing, 2010), "expression is nested too deeply at column 2010");
}

TEST_F(TextTest, RefusalLeavesTheOutputAlone) {
    // The output starts with content that a refusal must keep.
    Text xml("kept");
    TextTranslator::Error failure;
    // This is the four-argument form, so no result datatype is required.
    EXPECT_FALSE(TextTranslator::translate(Text("hp <"), *table, xml, failure));
    EXPECT_EQ(xml, Text("kept"));
    // Column 5 is one past "hp <".
    EXPECT_EQ(failure.column, 5u);
    EXPECT_TRUE(TextTranslator::translate(Text("hp < 1"), *table, xml, failure));
    // On success the output is replaced rather than appended to: it begins with the formula
    // element.
    EXPECT_EQ(xml.substr(0, 8), Text("<formula"));
}

}}  // namespace parsetest
