// The plain register pages a machine checkpoint keeps, in a fixed order:
// each page's words, put back as they were, at the same bases and counts.
#pragma once

#include <vector>

#include "runtime/mem/checkpoint_part.h"
#include "runtime/mem/mmio.h"
#include "runtime/types.h"

namespace quarl::mem {

// One page: its base address and a copy of its words.
struct RegisterPageCheckpoint {
    u32 base = 0;
    std::vector<u32> words;

    bool operator==(const RegisterPageCheckpoint&) const = default;
};

class CheckpointPages {
public:
    // The pages are not owned; std::invalid_argument "null checkpoint
    // register page" for a null one.
    explicit CheckpointPages(std::vector<RegisterFile*> pages);

    const std::vector<RegisterFile*>& pages() const { return pages_; }

    struct CheckpointData {
        std::vector<RegisterPageCheckpoint> pages;  // in the pages' order

        bool operator==(const CheckpointData&) const = default;
    };
    // std::invalid_argument "machine checkpoint register layout mismatch"
    // for another number of pages, "register checkpoint layout mismatch"
    // for a page at another base or of another size.
    void check_restore(const CheckpointData* record) const;
    static u64 checkpoint_size(const CheckpointData& record);

    template <class Self, class Record, class Io>
    static void state(Self& self, Record& r, Io& io) {
        io.mark("pages", r.pages);
        if constexpr (Io::saves) {
            r.pages.reserve(self.pages_.size());
            for (const RegisterFile* page : self.pages_) r.pages.push_back({page->base, page->regs});
        }
        if constexpr (Io::loads) {
            for (std::size_t i = 0; i < self.pages_.size(); ++i) self.pages_[i]->regs = std::move(r.pages[i].words);
        }
    }

private:
    std::vector<RegisterFile*> pages_;
};

}  // namespace quarl::mem
