// Holds the owner lease of one indexed root until it is told to stop, the way the
// index maintainer of `kavri serve` holds it, so a benchmark can time searches that
// the lexical index nominates before that server exists.
//
//   kavri_lease_holder ROOT
//
// Binds the lease to the identity of the store KAVRI_BM25_INDEX_PATH (or
// ROOT/.kavri/bm25.db) names, prints "held" on standard output and waits for
// SIGTERM or SIGINT; exit status 1 when the lease cannot be taken.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <filesystem>

#include "kavri/scan/bm25_index/owner.h"
#include "kavri/scan/bm25_index/resolve.h"

int main(int argc, char** argv) {
  namespace bi = kavri::bm25_index;
  if (argc != 2) {
    std::fprintf(stderr, "usage: kavri_lease_holder ROOT\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    const std::filesystem::path root = std::filesystem::canonical(argv[1]);
    bi::resolve::IndexConfig config{.backend = "sqlite", .db_path = bi::resolve::load_config().db_path};
    bi::owner::OwnerLease lease(root, config);
    if (!lease.acquire(5.0)) {
      std::fprintf(stderr, "cannot take the owner lease of %s\n", root.c_str());
      return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    lease.release();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavri_lease_holder: %s\n", e.what());
    return 1;
  }
  return 0;
}
