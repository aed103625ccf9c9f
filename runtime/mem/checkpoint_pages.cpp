/*
 * Guards the restore of register pages: the constructor rejects null pages, so the other methods
 * can dereference each one, and check_restore must pass before state moves the words back.
 */
#include "runtime/mem/checkpoint_pages.h"

#include <algorithm>
#include <stdexcept>

namespace quarl::mem {

CheckpointPages::CheckpointPages(std::vector<RegisterFile*> pages) : pages_(std::move(pages)) {
    if (std::find(pages_.begin(), pages_.end(), nullptr) != pages_.end()) {
        throw std::invalid_argument("null checkpoint register page");
    }
}

void CheckpointPages::check_restore(const CheckpointData* record) const {
    if (!record || record->pages.size() != pages_.size()) {
        throw std::invalid_argument("machine checkpoint register layout mismatch");
    }
    // Pages are matched by position, so the same pages in another order are refused too.
    for (std::size_t i = 0; i < pages_.size(); ++i) {
        const RegisterPageCheckpoint& page = record->pages[i];
        if (page.base != pages_[i]->base || page.words.size() != pages_[i]->regs.size()) {
            throw std::invalid_argument("register checkpoint layout mismatch");
        }
    }
}

u64 CheckpointPages::checkpoint_size(const CheckpointData& record) {
    // Capacity, not size, because spare room is allocated too: one page with room for 8 words
    // counts 128 bytes.
    u64 bytes = 32 * u64{record.pages.capacity()} + 32;
    for (const RegisterPageCheckpoint& page : record.pages) bytes += 4 * u64{page.words.capacity()} + 32;
    return bytes;
}

}  // namespace quarl::mem
