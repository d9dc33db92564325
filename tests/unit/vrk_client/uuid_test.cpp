/*
 * Tests Uuid::parse in both directions: one test feeds lowercase, uppercase, unhyphenated, braced
 * and urn:uuid-prefixed spellings of a single value and requires each to render back as the
 * lowercase hyphenated text, and the other requires malformed text to give a false result.
 */
#include "vrk_client/uuid.h"

#include <gtest/gtest.h>

namespace quorvex::vrk_client {
namespace {

// Every accepted spelling below must print back as exactly this text through hyphenated().
constexpr const char* kCanonical = "0123abcd-ef45-4678-9abc-def012345678";

TEST(Uuid, AcceptedFormsGiveTheCanonicalText) {
    for (const char* text : {
             "0123abcd-ef45-4678-9abc-def012345678",
             "0123ABCD-EF45-4678-9ABC-DEF012345678",
             "0123abcdef4546789abcdef012345678",
             "{0123abcd-ef45-4678-9abc-def012345678}",
             "urn:uuid:0123abcd-ef45-4678-9abc-def012345678",
             "URN:UUID:0123ABCD-EF45-4678-9ABC-DEF012345678",
         }) {
        auto uuid = Uuid::parse(text);
        ASSERT_TRUE(uuid) << text;
        EXPECT_EQ(uuid->hyphenated(), kCanonical) << text;
    }
    EXPECT_EQ(Uuid::parse("00000000-0000-0000-0000-000000000000")->hyphenated(),
              "00000000-0000-0000-0000-000000000000");
    // Each "ff" pair must become the full byte 0xff, checked here at the sixteenth byte, index 15.
    EXPECT_EQ(Uuid::parse("ffffffff-ffff-ffff-ffff-ffffffffffff")->bytes()[15], 0xff);
}

TEST(Uuid, OtherTextsAreRefused) {
    for (const char* text : {
             "",
             "0123abcd-ef45-4678-9abc-def01234567",    // one digit short
             "0123abcd-ef45-4678-9abc-def0123456789",  // one digit long
             "0123abcd-ef454-678-9abc-def012345678",   // hyphen misplaced
             "0123abcd_ef45_4678_9abc_def012345678",   // not hyphens
             "0123abcg-ef45-4678-9abc-def012345678",   // not hexadecimal
             "0123abcdef4546789abcdef01234567",        // plain form too short
             "{0123abcd-ef45-4678-9abc-def012345678",  // unbalanced brace
             " 0123abcd-ef45-4678-9abc-def012345678",  // surrounding space
             "urn:uuid:",
         }) {
        // A bare "urn:uuid:" prefix with no digits must fail as well.
        EXPECT_FALSE(Uuid::parse(text)) << text;
    }
}

}  // namespace
}  // namespace quorvex::vrk_client
