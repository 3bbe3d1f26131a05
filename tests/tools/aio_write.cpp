// lyt_aio_write SRC DST [PIECES]: copies SRC to DST with Linux asynchronous
// direct I/O, the whole file submitted at once (as PIECES requests, 1 by
// default). On a FUSE mount the kernel splits such a write into pieces of
// the mount's largest write and sends them all together, so they reach the
// file system on several threads at once. Exit status 0 when every request
// wrote all its bytes.
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SRC DST [PIECES]\n", argv[0]);
    return 2;
  }
  int pieces = argc > 3 ? std::atoi(argv[3]) : 1;
  int in = open(argv[1], O_RDONLY);
  struct stat st {};
  if (in < 0 || fstat(in, &st) != 0 || pieces < 1) {
    std::perror(argv[1]);
    return 1;
  }
  size_t size = static_cast<size_t>(st.st_size);
  size_t piece = size / pieces;
  if (size % 4096 || piece % 4096) {
    std::fprintf(stderr, "the size must split into 4 KiB-aligned pieces\n");
    return 2;
  }
  void* data = nullptr;
  if (posix_memalign(&data, 4096, size ? size : 4096) != 0) return 1;
  for (size_t done = 0; done < size;) {
    ssize_t n = read(in, static_cast<char*>(data) + done, size - done);
    if (n <= 0) {
      std::perror("read");
      return 1;
    }
    done += static_cast<size_t>(n);
  }
  close(in);
  int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT, 0644);
  if (out < 0) {
    std::perror(argv[2]);
    return 1;
  }
  aio_context_t ctx = 0;
  if (syscall(SYS_io_setup, pieces, &ctx) != 0) {
    std::perror("io_setup");
    return 1;
  }
  std::vector<struct iocb> cbs(pieces);
  std::vector<struct iocb*> list(pieces);
  for (int i = 0; i < pieces; ++i) {
    std::memset(&cbs[i], 0, sizeof cbs[i]);
    cbs[i].aio_fildes = static_cast<uint32_t>(out);
    cbs[i].aio_lio_opcode = IOCB_CMD_PWRITE;
    cbs[i].aio_buf = reinterpret_cast<uint64_t>(static_cast<char*>(data) + i * piece);
    cbs[i].aio_nbytes = piece;
    cbs[i].aio_offset = static_cast<int64_t>(i * piece);
    list[i] = &cbs[i];
  }
  long submitted = syscall(SYS_io_submit, ctx, pieces, list.data());
  if (submitted != pieces) {
    std::fprintf(stderr, "io_submit: %ld of %d: %s\n", submitted, pieces, std::strerror(errno));
    return 1;
  }
  std::vector<struct io_event> events(pieces);
  int got = 0, result = 0;
  while (got < pieces) {
    long n = syscall(SYS_io_getevents, ctx, 1, pieces - got, events.data() + got, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::perror("io_getevents");
      return 1;
    }
    got += static_cast<int>(n);
  }
  for (const auto& e : events) {
    if (e.res != static_cast<int64_t>(piece)) {
      std::fprintf(stderr, "a write ended with %lld: %s\n", static_cast<long long>(e.res),
                   e.res < 0 ? std::strerror(static_cast<int>(-e.res)) : "short");
      result = 1;
    }
  }
  syscall(SYS_io_destroy, ctx);
  if (close(out) != 0) {
    std::perror("close");
    result = 1;
  }
  return result;
}
