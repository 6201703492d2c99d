/*
 * Exercises run-time loading against the C math library, which gives a known function to call, and
 * against names that do not exist.
 */
#include "common/shared_library.h"

#include <gtest/gtest.h>

namespace {

using common::SharedLibrary;

TEST(SharedLibrary, AFunctionResolvedFromALoadedLibraryIsCalledThroughItsPointer) {
  auto libm = SharedLibrary::open("libm.so.6");
  ASSERT_TRUE(libm.has_value()) << libm.error();
  double (*cosine)(double) = nullptr;
  ASSERT_TRUE(libm->resolve(cosine, "cos"));
  // The cosine of zero is exactly 1, so no tolerance is needed.
  EXPECT_EQ(cosine(0.0), 1.0);
  // Moved, the library stays loaded and the pointer keeps working.
  SharedLibrary moved = std::move(*libm);
  EXPECT_EQ(cosine(0.0), 1.0);
}

TEST(SharedLibrary, AMissingLibraryOrFunctionIsNamedInTheError) {
  auto absent = SharedLibrary::open("libostrel-absent.so.0");
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().starts_with("cannot load libostrel-absent.so.0: ")) << absent.error();

  auto libm = SharedLibrary::open("libm.so.6");
  ASSERT_TRUE(libm.has_value()) << libm.error();
  // Starts as a non-null value, so the null check below proves that a failed resolve overwrites
  // the pointer.
  void (*missing)() = reinterpret_cast<void (*)()>(1);
  EXPECT_FALSE(libm->resolve(missing, "ostrel_no_such_function"));
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(libm->error(), "libm.so.6 has no ostrel_no_such_function");
}

}  // namespace
