// The set-up result type: what a failing step hands its caller, and what a
// succeeding one makes, including the move-only pointers the loaders return.
#include "platform/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

namespace {

using quarl::Error;
using quarl::Expected;

struct Base {
    virtual ~Base() = default;
    virtual int kind() const { return 0; }
};
struct Derived : Base {
    int kind() const override { return 1; }
};

Expected<std::unique_ptr<Base>> make(bool ok) {
    if (!ok) return Error{"cannot make it"};
    return std::make_unique<Derived>();
}

Expected<void> step(bool ok) {
    if (!ok) return Error{"step failed"};
    return {};
}

TEST(Expected, CarriesTheValueOrTheErrorAndNeverBoth) {
    Expected<std::unique_ptr<Base>> made = make(true);
    ASSERT_TRUE(made.has_value());
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)->kind(), 1);
    std::unique_ptr<Base> taken = std::move(made).value();
    EXPECT_EQ(taken->kind(), 1);
    EXPECT_THROW((void)make(true).error(), std::bad_variant_access);

    Expected<std::unique_ptr<Base>> failed = make(false);
    EXPECT_FALSE(failed.has_value());
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "cannot make it");
    EXPECT_THROW((void)failed.value(), std::bad_variant_access);

    // A string value is a value, not a message.
    Expected<std::string> text = "a value";
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "a value");
    EXPECT_EQ(text->size(), 7u);
}

TEST(Expected, VoidStepsSucceedOrSayWhy) {
    EXPECT_TRUE(step(true));
    EXPECT_THROW((void)step(true).error(), std::bad_optional_access);
    const Expected<void> failed = step(false);
    EXPECT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "step failed");
}

}  // namespace
