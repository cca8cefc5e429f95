#include <nura/common/crypto/constanttime.h>

#include <gtest/gtest.h>

#include <string>

using NURA::Common::Crypto::equalInConstantTime;

namespace {

bool equal(const std::string& expected, const std::string& given) {
    return equalInConstantTime(expected.data(), expected.size(), given.data(), given.size());
}

}  // namespace

TEST(ConstantTimeTest, EqualOnlyForTheSameBytesOfTheSameLength) {
    EXPECT_TRUE(equal("s3cret", "s3cret"));
    EXPECT_TRUE(equal("", ""));
    EXPECT_FALSE(equal("s3cret", "s3creT"));
    EXPECT_FALSE(equal("s3cret", "x3cret"));
    // A prefix, a longer guess and a guess padded with the zeros the comparison
    // uses past its end are all different.
    EXPECT_FALSE(equal("s3cret", "s3c"));
    EXPECT_FALSE(equal("s3cret", "s3cret!"));
    EXPECT_FALSE(equal(std::string("ab\0", 3), "ab"));
    EXPECT_FALSE(equal("", "a"));
}
