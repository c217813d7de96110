// Test support for the index store's tests: what a refusal says, and a fixture
// over a temporary tree whose store sits where a real one does.
#pragma once

#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kavri/scan/bm25_index/sqlite_backend/sqlite_backend.h"
#include "kavri/scan/bm25_index/types.h"

namespace kavri::test_support {

// The reason of the IndexUnavailable that f raises, or a text saying what happened
// instead, so that a wrong outcome shows in the failure message.
template <class F>
std::string decline_message(F&& f) {
  try {
    f();
  } catch (const bm25_index::types::IndexUnavailable& e) {
    return e.reason();
  } catch (const std::exception& e) {
    return std::string("unexpected exception: ") + e.what();
  }
  return "no exception";
}

// A fresh canonical temporary directory `dir_`, removed when the test ends; the
// indexed root is dir_/root and its store file db_ = root/.kavri/bm25.db (neither
// is created).
class Bm25StoreTest : public ::testing::Test {
 protected:
  explicit Bm25StoreTest(std::string prefix = "kavri-bm25") : prefix_(std::move(prefix)) {}

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix_ + "-XXXXXX")).string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = std::filesystem::canonical(tmpl);
    root_ = (dir_ / "root").string();
    db_ = dir_ / "root" / ".kavri" / "bm25.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string root_;
  std::filesystem::path db_;

 private:
  std::string prefix_;
};

// Bm25StoreTest with the store created and open for writing as `store_` (a managed
// store of root_), closed again before the directory goes.
class OpenBm25StoreTest : public Bm25StoreTest {
 protected:
  using Bm25StoreTest::Bm25StoreTest;
  void SetUp() override {
    Bm25StoreTest::SetUp();
    if (HasFatalFailure()) return;
    store_.emplace(db_, root_, bm25_index::sqlite_backend::OpenOptions{.create = true, .managed = true});
  }
  void TearDown() override {
    store_.reset();
    Bm25StoreTest::TearDown();
  }
  bm25_index::sqlite_backend::SqliteBm25Backend& b() { return *store_; }

  std::optional<bm25_index::sqlite_backend::SqliteBm25Backend> store_;
};

}  // namespace kavri::test_support
