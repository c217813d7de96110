// MuPDF opens a PDF and gives back its text through a structured-text page, the
// path the PDF extractor takes.
#include <mupdf/fitz.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "test_paths.h"

namespace {

struct Extracted {
  char* text = nullptr;  // malloc'd, NUL-terminated
  int pages = 0;
  int warnings = 0;
  char error[256] = {};
};

void count_warning(void* user, const char*) { ++static_cast<Extracted*>(user)->warnings; }
// Errors come back through fz_catch; this only keeps MuPDF from printing them too.
void quiet_error(void*, const char*) {}

// Plain C objects only in here: fz_try/fz_catch unwind with longjmp, which would
// skip C++ destructors.
void extract_first_page(const char* path, Extracted* out) {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (ctx == nullptr) {
    std::snprintf(out->error, sizeof out->error, "cannot create context");
    return;
  }
  fz_set_warning_callback(ctx, count_warning, out);
  fz_set_error_callback(ctx, quiet_error, nullptr);
  fz_document* doc = nullptr;
  fz_page* page = nullptr;
  fz_stext_page* stext = nullptr;
  fz_buffer* buf = nullptr;
  fz_var(doc);
  fz_var(page);
  fz_var(stext);
  fz_var(buf);
  fz_try(ctx) {
    fz_register_document_handlers(ctx);
    doc = fz_open_document(ctx, path);
    out->pages = fz_count_pages(ctx, doc);
    page = fz_load_page(ctx, doc, 0);
    stext = fz_new_stext_page_from_page(ctx, page, nullptr);
    buf = fz_new_buffer_from_stext_page(ctx, stext);
    const char* s = fz_string_from_buffer(ctx, buf);
    out->text = strdup(s);
  }
  fz_always(ctx) {
    fz_drop_buffer(ctx, buf);
    fz_drop_stext_page(ctx, stext);
    fz_drop_page(ctx, page);
    fz_drop_document(ctx, doc);
  }
  fz_catch(ctx) {
    std::snprintf(out->error, sizeof out->error, "%s", fz_caught_message(ctx));
  }
  fz_drop_context(ctx);
}

}  // namespace

TEST(DepsMupdf, ReadsTextOfAPdfPage) {
  Extracted ex;
  extract_first_page(KAVRI_FIXTURES_DIR "/deps/hello.pdf", &ex);
  ASSERT_EQ(ex.error[0], '\0') << ex.error;
  ASSERT_NE(ex.text, nullptr);
  const std::string text = ex.text;
  std::free(ex.text);

  EXPECT_EQ(ex.pages, 1);
  EXPECT_EQ(ex.warnings, 0) << "the fixture should need no repair";
  EXPECT_NE(text.find("Hello kavri"), std::string::npos) << text;
  EXPECT_NE(text.find("semantic grep test"), std::string::npos) << text;
}

TEST(DepsMupdf, MissingFileIsAnErrorNotACrash) {
  Extracted ex;
  extract_first_page(KAVRI_FIXTURES_DIR "/deps/no-such-file.pdf", &ex);
  EXPECT_NE(ex.error[0], '\0');
  EXPECT_EQ(ex.text, nullptr);
}
