// Times two guest programs (integer work, then floating-point work) three
// ways in one run: translated, under qemu-sh4, and natively compiled from
// the same C, and prints the ratios.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "runtime/sh4/dispatch.h"
#include "runtime/sh4/hooks.h"
#include "tests/translator/test_memory.h"
#include "tools/translator/image.h"

extern "C" int test_main(void);
extern "C" int fp_test_main(void);

static std::string native_output;
extern "C" void out(const void* data, int size) {
  native_output.append(static_cast<const char*>(data), static_cast<size_t>(size));
}

namespace {

using namespace quarl;

struct Exit {};

class Hooks : public sh4::Hooks {
 public:
  void service(sh4::Context& c, Memory&) override { c.cycle_limit = ~0ull; }
  void trapa(sh4::Context& c, Memory& m, u32) override {
    if (c.r[3] == 1) throw Exit{};
    for (u32 k = 0; k < c.r[6]; ++k) output.push_back(static_cast<char>(m.read8(c.r[5] + k)));
    c.r[0] = c.r[6];
  }
  void rte(sh4::Context&, Memory&) override { throw std::runtime_error("rte"); }
  void untranslated_call(sh4::Context&, Memory&, u32 t) override {
    throw std::runtime_error("untranslated call " + sh4::hex32(t));
  }
  void cannot_resume(sh4::Context&, Memory&, u32 t) override {
    throw std::runtime_error("cannot resume " + sh4::hex32(t));
  }
  bool in_exception() override { return false; }
  std::string output;
};

double seconds(auto&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Runs one program translated, under qemu and natively; checks the
// translated output against the reference and prints the figures.
// Floating-point output is compared with qemu's, since host and guest
// library code may differ in the last bit.
int run_program(const char* title, const char* elf, int (*native_main)(), bool compare_with_qemu) {
  xlat::Image image;
  std::string error;
  if (!xlat::load_elf(elf, image, error)) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return 1;
  }
  test::RamMemory mem;
  for (const xlat::Segment& s : image.segments) mem.load(s.address, s.bytes.data(), s.bytes.size());
  sh4::Context ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.cycle_limit = ~0ull;
  Hooks hooks;
  sh4::set_hooks(&hooks);
  const double translated = seconds([&] {
    try {
      sh4::run_guest(ctx, mem, *image.entry);
    } catch (const Exit&) {
    }
  });
  sh4::set_hooks(nullptr);
  const std::string qemu_out = std::string(elf) + ".qemu.out";
  const std::string cmd = std::string(QUARL_BENCH_QEMU) + " " + elf + " > " + qemu_out;
  const double qemu = seconds([&] {
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "bench: qemu-sh4 failed\n");
  });
  native_output.clear();
  const double native = seconds([&] { native_main(); });
  std::string reference = native_output;
  if (compare_with_qemu) {
    std::FILE* f = std::fopen(qemu_out.c_str(), "rb");
    reference.clear();
    for (int ch; f != nullptr && (ch = std::fgetc(f)) != EOF;) reference.push_back(static_cast<char>(ch));
    if (f != nullptr) std::fclose(f);
  }
  if (hooks.output != reference) {
    std::fprintf(stderr, "bench: %s: translated output %s differs from %s\n", title, hooks.output.c_str(),
                 reference.c_str());
    return 1;
  }
  std::printf("%s\n", title);
  std::printf("guest cycles      %llu\n", static_cast<unsigned long long>(ctx.cycles));
  std::printf("translated        %.3f s\n", translated);
  std::printf("qemu-sh4          %.3f s\n", qemu);
  std::printf("native            %.3f s\n", native);
  std::printf("translated/qemu   %.2f\n", translated / qemu);
  std::printf("translated/native %.2f\n", translated / native);
  std::printf("qemu/native       %.2f\n", qemu / native);
  return 0;
}

int main() {
  if (run_program("integer workload", QUARL_BENCH_ELF, test_main, false) != 0) return 1;
  return run_program("floating-point workload", QUARL_BENCH_FP_ELF, fp_test_main, true);
}
