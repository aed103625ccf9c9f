#include "runtime/mem/checkpoint_part.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/mem/checkpoint_pages.h"

namespace quarl::mem {
namespace {

// A device whose state function can leave out any one field of its record,
// with a sub-device kept by value and one kept through a shared record.
struct Sub {
    u32 level = 0;
    u8 spare = 0;
    struct CheckpointData {
        u32 level = 0;
        u8 spare = 0;  // listed unless skip_spare
        bool operator==(const CheckpointData&) const = default;
    };
    bool skip_spare = false;
    template <class Self, class Record, class Io>
    static void state(Self& s, Record& r, Io& io) {
        io("level", s.level, r.level);
        if (!s.skip_spare) io("spare", s.spare, r.spare);
    }
};

struct Toy {
    struct CheckpointData {
        std::shared_ptr<const int> identity;
        u8 flag = 0;
        u32 words[3] = {};
        std::vector<u32> fifo;
        Sub::CheckpointData sub;
        Shared<Sub::CheckpointData> shared_sub;
        u16 last = 0;
        bool operator==(const CheckpointData&) const = default;
    };

    std::shared_ptr<const int> identity = std::make_shared<const int>(0);
    bool flag = false;
    std::array<u32, 3> words{};
    std::vector<u32> fifo;
    Sub sub, shared_sub;
    u16 last = 0;
    std::string skip;  // the field the list leaves out
    int refusals = 0;  // check_restore refuses while this is set

    void check_restore(const CheckpointData* r) const {
        if (refusals) throw std::invalid_argument("toy mismatch");
        if (r && r->identity != identity) throw std::invalid_argument("toy identity");
    }

    template <class Self, class Record, class Io>
    static void state(Self& t, Record& r, Io& io) {
        const auto listed = [&](const char* name) { return t.skip != name; };
        if (listed("identity")) io.key("identity", t.identity, r.identity);
        if (listed("flag")) io("flag", t.flag, r.flag);
        if (listed("words")) io("words", t.words, r.words);
        if (listed("fifo")) io("fifo", t.fifo, r.fifo);
        if (listed("sub")) io.nested("sub", t.sub, r.sub);
        if (listed("shared sub")) io.shared("shared sub", t.shared_sub, r.shared_sub);
        if (listed("last")) io("last", t.last, r.last);
    }
};

TEST(CheckpointPart, UnlistedFieldsAreNamed) {
    struct Case {
        const char* skip;
        std::vector<std::string> holes;
    };
    const Case cases[] = {
        {"", {}},
        {"identity", {"before flag"}},
        {"flag", {"after identity"}},
        {"words", {"after flag"}},
        {"fifo", {"after words"}},
        {"sub", {"after fifo"}},
        {"shared sub", {"after sub"}},
        {"last", {"after shared sub"}},
    };
    for (const Case& c : cases) {
        Toy toy;
        toy.skip = c.skip;
        EXPECT_EQ(make_state_part("toy", toy)->unlisted(), c.holes) << c.skip;
    }
    // A sub-device's own list is checked too, by value and shared.
    Toy toy;
    toy.sub.skip_spare = true;
    toy.shared_sub.skip_spare = true;
    EXPECT_EQ(make_state_part("toy", toy)->unlisted(),
              (std::vector<std::string>{"sub: after level", "shared sub: after level"}));
}

TEST(CheckpointPart, OneListSavesAndLoads) {
    Toy toy;
    toy.flag = true;
    toy.words = {1, 2, 3};
    toy.fifo = {4, 5};
    toy.sub.level = 6;
    toy.shared_sub.level = 7;
    toy.last = 8;
    const auto part = make_state_part("toy", toy);
    const PartRecord saved = part->save();
    ASSERT_NE(saved.get<Toy::CheckpointData>(), nullptr);
    EXPECT_EQ(saved.get<int>(), nullptr);
    EXPECT_EQ(saved.bytes(), sizeof(Toy::CheckpointData));
    EXPECT_TRUE(part->same(saved, part->save()));

    const auto original_identity = toy.identity;
    toy.flag = false;
    toy.words = {};
    toy.fifo.clear();
    toy.sub.level = toy.shared_sub.level = 0;
    toy.last = 0;
    EXPECT_FALSE(part->same(saved, part->save()));
    auto staged = part->prepare(saved);
    // Staging changes nothing; the commit puts every listed field back and
    // leaves the key alone.
    EXPECT_FALSE(toy.flag);
    part->commit(*staged);
    EXPECT_TRUE(part->same(saved, part->save()));
    EXPECT_EQ(toy.words, (std::array<u32, 3>{1, 2, 3}));
    EXPECT_EQ(toy.fifo, (std::vector<u32>{4, 5}));
    EXPECT_EQ(toy.sub.level, 6u);
    EXPECT_EQ(toy.shared_sub.level, 7u);
    EXPECT_EQ(toy.identity, original_identity);
}

TEST(CheckpointPart, RefusalsComeBeforeAnyChange) {
    Toy toy;
    const auto part = make_state_part("toy", toy);
    const PartRecord saved = part->save();
    toy.refusals = 1;
    EXPECT_THROW((void)part->prepare(saved), std::invalid_argument);
    toy.refusals = 0;
    Toy other;
    EXPECT_THROW((void)part->prepare(make_state_part("other", other)->save()), std::invalid_argument);
    // An empty slot, or a record of another kind: the device's own check
    // sees null, and a device that passes it is refused all the same.
    EXPECT_THROW((void)part->prepare(PartRecord()), std::invalid_argument);
    CheckpointPages pages({});
    EXPECT_THROW((void)part->prepare(make_state_part("pages", pages)->save()), std::invalid_argument);
}

}  // namespace
}  // namespace quarl::mem
