// The SCSI generic nodes of the emulated bus: /dev/sg<n> files whose SG_IO
// requests are carried to the virtual bus's sg nodes (token or plain disk).
//
// The handler cannot see the flags a node was opened with: every open file
// is a read-write descriptor on the bus.
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "usbfs_bed.h"

namespace usbemu {

namespace {

// Resolves the pointer at `offset` of `parent` to `len` bytes; null when
// the client's memory cannot be read.
UMockdevIoctlData* resolve(UMockdevIoctlData* parent, size_t offset, size_t len) {
  // Any GError is freed here, so a caller only sees null and answers the client with EFAULT.
  GError* error = nullptr;
  UMockdevIoctlData* d = umockdev_ioctl_data_resolve(parent, offset, len, &error);
  if (!d && error) g_error_free(error);
  return d;
}

}  // namespace

// Brings sg_nodes_ in line with the bus's current node list in two phases. Under mu_ it flags
// nodes as absent or present and collects the indices that went away or appeared. The file and
// testbed work happens after the lock is released. Entries are never erased from sg_nodes_, so the
// sg_node pointer handed to the signal callbacks stays valid after its node disappears.
void usbfs_bed::sync_sg() {
  const std::vector<vtok::sg_node_info> nodes = bus.list_sg_nodes();
  std::vector<int> gone, fresh;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& kv : sg_nodes_) {
      bool present = false;
      for (const auto& n : nodes) present = present || n.index == kv.first;
      if (!present && kv.second->present) {
        kv.second->present = false;
        gone.push_back(kv.first);
      }
    }
    for (const auto& n : nodes) {
      auto it = sg_nodes_.find(n.index);
      if (it == sg_nodes_.end()) {
        fresh.push_back(n.index);
      } else if (!it->second->present) {
        it->second->present = true;  // the handler stays attached: only the file comes back
        // A node that comes back is stored as -1 - index, so one list can carry both cases. Index
        // 0 becomes -1 and index 3 becomes -4, and neither can clash with a new non-negative
        // index.
        fresh.push_back(-1 - n.index);
      }
    }
  }
  // The /dev file and the sysfs device of each vanished node are removed outside the lock.
  for (int index : gone) {
    std::remove((root_dir() + "/dev/sg" + std::to_string(index)).c_str());
    std::string sys;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Swapping empties sys_path under the lock, so the stored path is cleared before the testbed
      // device is removed.
      sys.swap(sg_nodes_[index]->sys_path);
    }
    if (!sys.empty()) umockdev_testbed_remove_device(testbed_, sys.c_str());
  }
  for (int f : fresh) {
    // A returning node only gets an empty /dev file and a fresh sysfs entry. Its handler from the
    // first creation is still attached.
    if (f < 0) {
      if (FILE* file = std::fopen((root_dir() + "/dev/sg" + std::to_string(-1 - f)).c_str(), "w"))
        std::fclose(file);
      const std::string sys = add_sg_sysfs(-1 - f);
      std::lock_guard<std::mutex> lk(mu_);
      sg_nodes_[-1 - f]->sys_path = sys;
      continue;
    }
    // A new node is fully built before it is inserted under the lock. The callbacks get n.get(),
    // which stays valid because moving the unique_ptr into the map does not move the sg_node
    // itself.
    auto n = std::make_unique<sg_node>();
    n->bed = this;
    n->index = f;
    n->dev_node = "/dev/sg" + std::to_string(f);
    n->sys_path = add_sg_sysfs(f);
    n->handler = umockdev_ioctl_base_new();
    g_signal_connect(n->handler, "handle-ioctl", G_CALLBACK(&usbfs_bed::on_sg_ioctl), n.get());
    g_signal_connect(n->handler, "client-connected", G_CALLBACK(&usbfs_bed::on_sg_connected),
                     n.get());
    attach(n->dev_node, n->handler);
    std::lock_guard<std::mutex> lk(mu_);
    sg_nodes_[f] = std::move(n);
  }
}

// Returns the testbed's sysfs path for sg<index>, or an empty string when the testbed returns
// null.
std::string usbfs_bed::add_sg_sysfs(int index) {
  const std::string name = "sg" + std::to_string(index);
  gchar* path = umockdev_testbed_add_device(testbed_, "scsi_generic", name.c_str(), nullptr,
                                            /* attributes */ nullptr, /* properties */ nullptr);
  std::string out = path ? path : "";
  g_free(path);
  return out;
}

void usbfs_bed::on_sg_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* user) {
  sg_node* n = static_cast<sg_node*>(user);
  int fd = -1;
  // Each connected client gets its own bus descriptor. Any open failure is stored as -1, which
  // serve_sg later reports as ENODEV.
  if (n->bed->bus.sg_open(kClient, n->index, true, &fd) != 0) fd = -1;
  std::lock_guard<std::mutex> lk(n->bed->mu_);
  n->fds[client] = fd;
}

int usbfs_bed::on_sg_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* user) {
  sg_node* n = static_cast<sg_node*>(user);
  return n->bed->serve_sg(*n, client) ? TRUE : FALSE;
}

// Every request is completed here and true is returned. The checks run in this order: the request
// code, the header read, the header fields, the descriptor, and then the client buffers.
bool usbfs_bed::serve_sg(sg_node& n, UMockdevIoctlClient* client) {
  const unsigned long req = umockdev_ioctl_client_get_request(client);
  int fd;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = n.fds.find(client);
    fd = it == n.fds.end() ? -1 : it->second;
  }
  // Only SG_IO is served. Other codes are recorded with note_unserved and answered with ENOTTY.
  if (req != SG_IO) {
    note_unserved(req);
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return true;
  }
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  UMockdevIoctlData* hd = resolve(arg, 0, sizeof(sg_io_hdr_t));
  if (!hd) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return true;
  }
  auto* hdr = reinterpret_cast<sg_io_hdr_t*>(hd->data);
  std::vector<UMockdevIoctlData*> held{hd};
  // From here on every exit goes through finish. It completes the client with -1 and err, or with
  // 0, and releases every resolved data object collected in held.
  auto finish = [&](int err) {
    umockdev_ioctl_client_complete(client, err ? -1 : 0, err);
    for (UMockdevIoctlData* d : held) g_object_unref(d);
    return true;
  };

  // What the kernel checks before it runs a request.
  if (hdr->interface_id != 'S') return finish(ENOSYS);
  // The CDB must be 1 to 16 bytes long, and iovec_count must be zero.
  if (!hdr->cmdp || hdr->cmd_len < 1 || hdr->cmd_len > 16 || hdr->iovec_count != 0)
    return finish(EINVAL);
  vtok::sg_request r;
  // The bus codes direction as 0 for none, 1 for to-device and 2 for from-device. Any other
  // dxfer_direction gives EINVAL.
  switch (hdr->dxfer_direction) {
    case SG_DXFER_NONE: r.direction = 0; break;
    case SG_DXFER_TO_DEV: r.direction = 1; break;
    case SG_DXFER_FROM_DEV: r.direction = 2; break;
    default: return finish(EINVAL);
  }
  if (r.direction == 0 && hdr->dxfer_len != 0) return finish(EINVAL);
  if (hdr->dxfer_len > vtok::sg_max_transfer) return finish(ENOMEM);
  if (hdr->dxfer_len > 0 && !hdr->dxferp) return finish(EFAULT);
  if (hdr->mx_sb_len > 0 && !hdr->sbp) return finish(EFAULT);
  // The descriptor is checked after the header fields, so a malformed header is reported ahead of
  // ENODEV.
  if (fd < 0) return finish(ENODEV);

  // Resolving at the offset of cmdp (and of dxferp and sbp below) follows that pointer field of
  // the header into the client's memory.
  UMockdevIoctlData* cdb = resolve(hd, offsetof(sg_io_hdr_t, cmdp), hdr->cmd_len);
  if (!cdb) return finish(EFAULT);
  held.push_back(cdb);
  UMockdevIoctlData* data = nullptr;
  if (hdr->dxfer_len > 0) {
    data = resolve(hd, offsetof(sg_io_hdr_t, dxferp), hdr->dxfer_len);
    if (!data) return finish(EFAULT);
    held.push_back(data);
  }
  UMockdevIoctlData* sense = nullptr;
  if (hdr->mx_sb_len > 0) {
    sense = resolve(hd, offsetof(sg_io_hdr_t, sbp), hdr->mx_sb_len);
    if (!sense) return finish(EFAULT);
    held.push_back(sense);
  }
  r.cdb.assign(cdb->data, cdb->data + hdr->cmd_len);
  r.dxfer_len = hdr->dxfer_len;
  if (r.direction == 1) r.data_out.assign(data->data, data->data + hdr->dxfer_len);
  r.timeout_ms = hdr->timeout;
  r.mx_sb_len = hdr->mx_sb_len;

  vtok::sg_reply rep;
  const int rc = bus.sg_io(kClient, fd, r, &rep);
  // The bus has already been called, so the local copy of the outgoing data is zeroed before any
  // further return.
  if (!r.data_out.empty()) std::fill(r.data_out.begin(), r.data_out.end(), 0);
  // A nonzero bus result is used as the errno, and no header fields are written back.
  if (rc) return finish(rc);
  // At most dxfer_len bytes are copied back. For example, a 512-byte reply for a 256-byte buffer
  // copies 256 bytes, and resid comes from the reply as is.
  if (r.direction == 2 && !rep.data_in.empty())
    std::memcpy(data->data, rep.data_in.data(), std::min<size_t>(rep.data_in.size(), hdr->dxfer_len));
  // Sense data is cut to mx_sb_len. sb is only above 0 when mx_sb_len is above 0, and in that case
  // sense was resolved. Because mx_sb_len fits an unsigned char, sb_len_wr does too.
  const size_t sb = std::min<size_t>(rep.sense.size(), hdr->mx_sb_len);
  if (sb) std::memcpy(sense->data, rep.sense.data(), sb);
  hdr->sb_len_wr = static_cast<unsigned char>(sb);
  hdr->resid = rep.resid;
  hdr->status = rep.status;
  hdr->masked_status = rep.masked_status;
  hdr->msg_status = 0;
  hdr->host_status = rep.host_status;
  hdr->driver_status = rep.driver_status;
  hdr->duration = 0;
  hdr->info = rep.info;
  return finish(0);
}

}  // namespace usbemu
