/*
 * Duplicates a pipe's descriptor so the connection can outlive its channel object, and holds one
 * spare descriptor to give up when none are left.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "oxcore/io/named_pipe.h"
#include "oxcore/ncomm/loop_handoff.h"
#include "oxcore/system/posix_calls.h"
#include "oxcore/system/sys_error.h"

namespace oxcore::ncomm::detail {

io::Handle TakeOverConnection(io::IOXNamedPipe* channel) {
  // The caller must close the copy; close-on-exec is set atomically, so a concurrent fork and exec
  // cannot inherit it.
  const int fd = system::posix::Check(
      fcntl(static_cast<int>(channel->GetHandle()), F_DUPFD_CLOEXEC, 0), "fcntl");
  return fd;
}

void CloseConnection(io::Handle handle) noexcept { close(static_cast<int>(handle)); }

DescriptorReserve::DescriptorReserve() noexcept : kept_(io::kInvalidHandle) { Retake(); }

DescriptorReserve::~DescriptorReserve() { Release(); }

void DescriptorReserve::Release() noexcept {
  if (kept_ == io::kInvalidHandle) return;
  close(static_cast<int>(kept_));
  kept_ = io::kInvalidHandle;
}

void DescriptorReserve::Retake() noexcept {
  if (kept_ != io::kInvalidHandle) return;
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // A failed open leaves the reserve empty, and the next Retake tries again.
  if (fd >= 0) kept_ = fd;
}

bool OutOfDescriptors(const base::IOXException& failure) noexcept {
  const auto* error = dynamic_cast<const system::OXSysError*>(&failure);
  // EMFILE is the process's limit, ENFILE the whole system's.
  return error != nullptr && (error->Code() == EMFILE || error->Code() == ENFILE);
}

}  // namespace oxcore::ncomm::detail
