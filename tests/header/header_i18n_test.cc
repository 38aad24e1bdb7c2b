// Translated header strings: the choice by locale variables and adding a
// string for one language.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hdrtest.h"
#include "support/pkgwriter.h"

using namespace hdrtest;

namespace {

// Checks which string of a translated header entry is returned for given locale variables, and how
// adding a string for one language changes the entry and the language table under tag 100. The
// fixture starts each test with the four variables unset, so a test sets just those it needs. The
// parameterized test builds a header blob, loads it and looks up tag 1004. The remaining tests add
// strings through hdrAddI18NString and read them back, both as a whole array and as the one string
// chosen for the locale.
const char* const kLocaleVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

// Clears the locale variables for a test and puts them back after it.
class LocaleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : kLocaleVariables) {
            const char* v = getenv(name);
            // The flag keeps an unset variable apart from one set to an empty string. The
            // difference matters here, since an empty LANGUAGE hides LC_ALL in one of the cases
            // below.
            saved_.emplace_back(v != nullptr, v != nullptr ? v : "");
            unsetenv(name);
        }
    }
    void TearDown() override
    {
        // Index i pairs a saved value with its name, which holds because SetUp pushes one element
        // per variable in array order.
        for (size_t i = 0; i < saved_.size(); i++) {
            if (saved_[i].first)
                setenv(kLocaleVariables[i], saved_[i].second.c_str(), 1);
            else
                unsetenv(kLocaleVariables[i]);
        }
    }

private:
    std::vector<std::pair<bool, std::string>> saved_;
};

// Position links the two lists: strings[i] is the text for languages[i]. With {"C", "de"} and
// {"en", "de"}, German is index 1.
struct ChoiceCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> environment;
    std::vector<std::string> languages;  // empty: no language table
    std::vector<std::string> strings;
    std::string expected;
};

void PrintTo(const ChoiceCase& c, std::ostream* os)
{
    *os << c.name;
}

// Deriving from LocaleTest means the variables are already cleared when the test body applies its
// own environment.
class Choice : public LocaleTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(Choice, AnswersTheStringOfTheFirstMatchingLanguage)
{
    const ChoiceCase& c = GetParam();
    for (const auto& [name, value] : c.environment)
        setenv(name, value, 1);
    std::vector<pkgw::Entry> entries;
    // An empty list leaves tag 100 out of the blob altogether, rather than storing an array with
    // no elements.
    if (!c.languages.empty())
        entries.push_back(pkgw::stringArrayEntry(100, c.languages));
    entries.push_back(pkgw::i18nEntry(1004, c.strings));
    HeaderPtr h = copyLoad(pkgw::regionBlob(63, entries));
    ASSERT_TRUE(h);
    int32_t type = -1, count = 0;
    const void* data = nullptr;
    ASSERT_EQ(hdrGetEntry(h.get(), 1004, &type, &data, &count), 1);
    // The stored entry holds several strings, but the lookup reports a plain string with count 1.
    EXPECT_EQ(type, VOK_STRING_TYPE);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(static_cast<const char*>(data), c.expected);
    // The second accessor has to make the same choice as the first.
    ASSERT_EQ(hdrGetEntryMinMemory(h.get(), 1004, &type, &data, &count), 1);
    EXPECT_EQ(static_cast<const char*>(data), c.expected);
}

// Two cases worth tracing: "es::de" finds no "es", passes over the empty item and takes "de" at
// index 1. With "de" at index 2 of the table but just two strings in the entry, the answer falls
// back to the first string, "en".
INSTANTIATE_TEST_SUITE_P(
    Locales, Choice,
    ::testing::Values(
        ChoiceCase{"NothingSet", {}, {"C", "de"}, {"en", "de"}, "en"},
        ChoiceCase{"LcAllBeforeTheUnderscore", {{"LC_ALL", "de_DE.UTF-8"}}, {"C", "de"}, {"en", "de"}, "de"},
        ChoiceCase{"NoMatchingLanguage", {{"LC_ALL", "de_DE.UTF-8"}}, {"C", "fr"}, {"en", "fr"}, "en"},
        ChoiceCase{"LoneColon", {{"LANGUAGE", ":"}}, {"C", "de"}, {"en", "de"}, "en"},
        ChoiceCase{"EmptyValueHidesTheRest", {{"LANGUAGE", ""}, {"LC_ALL", "de"}}, {"C", "de"}, {"en", "de"}, "en"},
        ChoiceCase{"LanguageBeforeLcAll", {{"LANGUAGE", "fr"}, {"LC_ALL", "de"}}, {"C", "de", "fr"}, {"en", "de", "fr"}, "fr"},
        ChoiceCase{"SecondItemOfTheList", {{"LANGUAGE", "es::de"}}, {"C", "de"}, {"en", "de"}, "de"},
        ChoiceCase{"ListOrderBeforeTableOrder", {{"LANGUAGE", "fr:de"}}, {"C", "de", "fr"}, {"en", "de", "fr"}, "fr"},
        ChoiceCase{"SameLanguageOtherCountry", {{"LANG", "de_AT"}}, {"C", "de_DE"}, {"en", "de"}, "de"},
        ChoiceCase{"ModifierPart", {{"LC_MESSAGES", "sr@latin"}}, {"C", "sr"}, {"en", "sr"}, "sr"},
        ChoiceCase{"FirstMatchInTableOrder", {{"LANG", "pt_BR"}}, {"C", "pt", "pt_BR"}, {"en", "pt", "br"}, "pt"},
        ChoiceCase{"LcMessagesBeforeLang", {{"LC_MESSAGES", "fr"}, {"LANG", "de"}}, {"C", "de", "fr"}, {"en", "de", "fr"}, "fr"},
        ChoiceCase{"NoLanguageTable", {{"LANG", "de"}}, {}, {"en", "de"}, "en"},
        ChoiceCase{"EntryShorterThanTable", {{"LANG", "de"}}, {"C", "fr", "de"}, {"en", "fr"}, "en"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocaleTest, AddingAStringForANewLanguageExtendsTableAndEntry)
{
    HeaderPtr h(hdrNew());
    // A null language files the string under "C", creating the table.
    ASSERT_EQ(hdrAddI18NString(h.get(), 1004, "hello", nullptr), 1);
    EXPECT_EQ(getStrings(h.get(), 100), std::vector<std::string>{"C"});
    ASSERT_EQ(hdrAddI18NString(h.get(), 1004, "bonjour", "fr"), 1);
    EXPECT_EQ(getStrings(h.get(), 100), (std::vector<std::string>{"C", "fr"}));
    int32_t type, count;
    const void* data;
    // The raw read returns the whole array instead of one choice, and the result is released with
    // hdrFreeData using the returned type.
    ASSERT_EQ(getRawEntry(h.get(), 1004, &type, &data, &count), 1);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(static_cast<const char* const*>(data)[0], "hello");
    EXPECT_STREQ(static_cast<const char* const*>(data)[1], "bonjour");
    hdrFreeData(data, type);
    setenv("LANG", "fr_FR", 1);
    EXPECT_EQ(getString(h.get(), 1004), "bonjour");
}

TEST_F(LocaleTest, ALanguageLaterInTheTableGetsEmptyStringsBeforeIt)
{
    HeaderPtr h(hdrNew());
    // Adding to tag 1005 first makes the table {"C", "de"}, so the German string for 1004 belongs
    // at index 1 and index 0 is filled with "".
    ASSERT_EQ(hdrAddI18NString(h.get(), 1005, "Beschreibung", "de"), 1);
    EXPECT_EQ(getStrings(h.get(), 100), (std::vector<std::string>{"C", "de"}));
    ASSERT_EQ(hdrAddI18NString(h.get(), 1004, "Zusammenfassung", "de"), 1);
    int32_t type, count;
    const void* data;
    ASSERT_EQ(getRawEntry(h.get(), 1004, &type, &data, &count), 1);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(static_cast<const char* const*>(data)[0], "");
    EXPECT_STREQ(static_cast<const char* const*>(data)[1], "Zusammenfassung");
    hdrFreeData(data, type);

    // Replacing the C string keeps the German one.
    ASSERT_EQ(hdrAddI18NString(h.get(), 1004, "Summary", "C"), 1);
    setenv("LANGUAGE", "de", 1);
    EXPECT_EQ(getString(h.get(), 1004), "Zusammenfassung");
    // With no variable set, the lookup returns the first string, which is now the replaced one.
    unsetenv("LANGUAGE");
    EXPECT_EQ(getString(h.get(), 1004), "Summary");
}

TEST_F(LocaleTest, WithoutATableAnExistingI18nEntryRefusesStrings)
{
    HeaderPtr h(hdrNew());
    const char* texts[] = {"x"};
    // Storing the entry directly creates no language table, so the later call has nothing to match
    // "de" against.
    hdrAddEntry(h.get(), 1004, VOK_I18NSTRING_TYPE, texts, 1);
    EXPECT_EQ(hdrAddI18NString(h.get(), 1004, "y", "de"), 0);
    EXPECT_FALSE(hdrHasEntry(h.get(), 100));
}

TEST_F(LocaleTest, StringsAddedToALoadedHeaderSurviveAReload)
{
    HeaderPtr h = copyLoad(pkgw::regionBlob(63, {pkgw::stringArrayEntry(100, {"C"}),
                                                 pkgw::i18nEntry(1004, {"summary"})}));
    ASSERT_TRUE(h);
    ASSERT_EQ(hdrAddI18NString(h.get(), 1004, "Zusammenfassung", "de"), 1);
    // release() gives up ownership, so h does not also free the header passed to hdrReload.
    HeaderPtr again(hdrReload(h.release(), VOKTAG_HEADERIMMUTABLE));
    ASSERT_TRUE(again);
    EXPECT_EQ(getStrings(again.get(), 100), (std::vector<std::string>{"C", "de"}));
    EXPECT_EQ(getString(again.get(), 1004), "summary");
    // "de_CH.UTF-8" still selects the table's plain "de", despite the country and the encoding.
    setenv("LC_ALL", "de_CH.UTF-8", 1);
    EXPECT_EQ(getString(again.get(), 1004), "Zusammenfassung");
}

}  // namespace
