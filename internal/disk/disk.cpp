// The disk probe, its parsers and the status model.
#include "internal/disk/disk.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <re2/re2.h>

#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/disk/disk_internal.h"

namespace varnok::disk {

// The sbin folders join the PATH before the tool check: a login user other
// than root often lacks them (Debian's default), while the commands that
// format run through sudo, whose path has them. The partition-table type of a
// device the login user may not read comes from the udev database through
// lsblk; without it a disk would look as if it had no table at all.
const std::string kProbeScript =
    std::string(base::kOutputOnlyLine) + "\n"  // the reply is cut at its markers
    "echo '>>USER<<'\n"
    "id -un\n"
    "echo '>>SUDO<<'\n"
    "if [ \"$(id -u)\" = \"0\" ]; then echo yes; else sudo -n true 2>/dev/null && echo yes || echo no; fi\n"
    "echo '>>TOOLS<<'\n" +
    std::string(base::kSbinPathLine) + "\n"
    "for t in ext4 xfs btrfs; do\n"
    "  if command -v \"mkfs.$t\" >/dev/null 2>&1; then echo \"$t yes\"; else echo \"$t no\"; fi\n"
    "done\n"
    "echo '>>LSBLK<<'\n"
    "lsblk -P -b -o NAME,TYPE,SIZE,FSTYPE,LABEL,UUID,MOUNTPOINT,PKNAME,MODEL\n"
    "echo '>>PTTYPE<<'\n"
    "for d in /sys/class/block/*; do\n"
    "  n=$(basename \"$d\")\n"
    "  [ -e \"$d/partition\" ] && continue\n"
    "  p=$(blkid -p -s PTTYPE -o value \"/dev/$n\" 2>/dev/null)\n"
    "  [ -n \"$p\" ] || p=$(lsblk -dno PTTYPE \"/dev/$n\" 2>/dev/null)\n"
    "  echo \"$n|$p\"\n"
    "done\n"
    "echo '>>DF<<'\n"
    "df -P -B1M\n"
    "echo '>>FSTAB<<'\n"
    "cat /etc/fstab 2>/dev/null\n"
    "echo '>>SYSBLOCK<<'\n"
    "for d in /sys/class/block/*; do\n"
    "  n=$(basename \"$d\")\n"
    "  s=$(cat \"$d/size\" 2>/dev/null)\n"
    "  st=$(cat \"$d/start\" 2>/dev/null)\n"
    "  echo \"$n|$s|$st\"\n"
    "done\n"
    "exit 0";

namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(20);

// Built on first use. The transparent comparator lets a string_view be looked up without making a
// string.
const std::set<std::string, std::less<>>& protectedMountPoints() {
  static const std::set<std::string, std::less<>> set = {"/",    "/boot", "/boot/efi", "/etc", "/usr",
                                                         "/proc", "/sys", "/dev",      "/run"};
  return set;
}

// Accepts only a complete decimal number: "", "12a" and a value beyond 64 bits all give 0, which
// callers treat as unknown.
uint64_t parseUnsigned(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

// Same rule as parseUnsigned: anything but a complete number counts as 0.
double parseFloat(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

// Calls fn with each line of text, split at "\n".
template <typename Fn>
void eachLine(std::string_view text, Fn&& fn) {
  // Text that ends in "\n" yields one last empty line, and empty text yields a single empty line,
  // so callbacks must tolerate blanks.
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    fn(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// A missing section reads as empty text, so a reply cut short still parses. The view points into
// the map, which must outlive it.
std::string_view section(const std::map<std::string, std::string, std::less<>>& sections, std::string_view name) {
  auto it = sections.find(name);
  return it == sections.end() ? std::string_view() : std::string_view(it->second);
}

// lsblk writes a blank, a quote, a backslash and other unsafe bytes of a
// value as "\x" and two hex digits ("/mnt/my\x20disk").
std::string decodeLsblkValue(std::string_view s) { return base::DecodeEscapes(s, "\\x", 2, 16); }

// fstab writes a blank, a tab or a backslash of a field as "\" and three
// octal digits ("/mnt/my\040disk").
std::string decodeFstabField(std::string_view s) { return base::DecodeEscapes(s, "\\", 3, 8); }

// The text of line after its first n white-space separated fields, trimmed.
std::string_view afterFields(std::string_view line, size_t n) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  size_t i = 0;
  // Each round skips blanks and then one field. A line with fewer than n fields ends with i at its
  // size, which gives an empty result.
  for (size_t field = 0; field < n; ++field) {
    while (i < line.size() && blank(line[i])) ++i;
    while (i < line.size() && !blank(line[i])) ++i;
  }
  return base::TrimSpace(line.substr(i));
}

// Swap space and LVM members carry a signature that lsblk reports as a file system, yet they
// cannot be mounted.
bool mountableFS(std::string_view fs) { return !fs.empty() && fs != "swap" && fs != "LVM2_member"; }

bool growableFS(std::string_view fs) { return fs == "ext4" || fs == "xfs" || fs == "btrfs"; }

}  // namespace

// Matches the exact path only: "/usr" is protected, "/usr/local" is not. An unmounted device has
// "" here, which is not in the set.
bool isProtectedMountPoint(std::string_view mountPoint) {
  return protectedMountPoints().contains(mountPoint);
}

// ---- JSON ----

base::Json Device::ToJson() const {
  // Identity, size and most flags are written even when zero or false, while extendable appears
  // only when true.
  base::Json j = base::Json::object();
  j["name"] = Name;
  j["type"] = Type;
  j["size_bytes"] = SizeBytes;
  if (StartSector) j["start_sector"] = StartSector;
  if (!PartTable.empty()) j["part_table"] = PartTable;
  if (FreeBytes) j["free_bytes"] = FreeBytes;
  if (!Model.empty()) j["model"] = Model;
  if (!FSType.empty()) j["fstype"] = FSType;
  if (!Label.empty()) j["label"] = Label;
  if (!UUID.empty()) j["uuid"] = UUID;
  if (!Parent.empty()) j["parent"] = Parent;
  if (!MountPoint.empty()) j["mount_point"] = MountPoint;
  if (TotalGB != 0) j["total_gb"] = TotalGB;
  if (UsedGB != 0) j["used_gb"] = UsedGB;
  if (FreeGB != 0) j["free_gb"] = FreeGB;
  if (UsedPercent != 0) j["used_percent"] = UsedPercent;
  j["mountable"] = Mountable;
  j["formattable"] = Formattable;
  j["deletable"] = Deletable;
  if (Extendable) j["extendable"] = Extendable;
  if (MaxExtendBytes) j["max_extend_bytes"] = MaxExtendBytes;
  j["protected"] = Protected;
  j["in_fstab"] = InFstab;
  return j;
}

base::Json Status::ToJson() const {
  base::Json j = base::Json::object();
  j["user"] = User;
  j["can_sudo"] = CanSudo;
  j["format_tools"] = base::JsonMap(FormatTools);
  j["devices"] = base::JsonList(Devices, base::EmptyList::kNull);
  return j;
}

// ---- Parsers ----

std::vector<Device> parseLSBLK(std::string_view text) {
  // Compiled once. A quote inside a value arrives escaped as "\x22", so a value can be matched up
  // to the next quote and must be decoded only after the match.
  static const RE2 pair("([A-Z_]+)=\"([^\"]*)\"");
  std::vector<Device> out;
  eachLine(text, [&](std::string_view line) {
    if (base::TrimSpace(line).empty()) return;
    Device d;
    re2::StringPiece rest(line.data(), line.size());
    std::string key, value;
    // Each match moves rest past one KEY="value" pair, so the order of the columns does not matter
    // and unknown keys are ignored.
    while (RE2::FindAndConsume(&rest, pair, &key, &value)) {
      value = decodeLsblkValue(value);
      if (key == "NAME") d.Name = value;
      else if (key == "TYPE") d.Type = value;
      else if (key == "SIZE") d.SizeBytes = parseUnsigned(value);
      else if (key == "FSTYPE") d.FSType = value;
      else if (key == "LABEL") d.Label = value;
      else if (key == "UUID") d.UUID = value;
      else if (key == "MOUNTPOINT") d.MountPoint = value;
      else if (key == "PKNAME") d.Parent = value;
      else if (key == "MODEL") d.Model = value;
      else if (key == "PTTYPE") d.PartTable = value;
    }
    // A line without a NAME, such as a stray message, gives no device.
    if (!d.Name.empty()) out.push_back(std::move(d));
  });
  return out;
}

// Reads two forms: the "sda|gpt" lines that the probe script prints, and DEVNAME=/PTTYPE= pairs,
// where a type belongs to the last device named before it. Keys carry no "/dev/", to match
// Device::Name.
std::map<std::string, std::string> parsePTType(std::string_view text) {
  std::map<std::string, std::string> out;
  std::string current;  // the device of blkid's export form
  eachLine(text, [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    if (line.starts_with("DEVNAME=")) {
      current = std::string(line.substr(8));
      if (current.starts_with("/dev/")) current.erase(0, 5);
      return;
    }
    if (line.starts_with("PTTYPE=")) {
      if (!current.empty()) out[current] = std::string(line.substr(7));
      return;
    }
    size_t bar = line.find('|');
    if (bar == std::string_view::npos) return;
    // A device without a table is stored with an empty type ("sdb|").
    out[std::string(line.substr(0, bar))] = std::string(line.substr(bar + 1));
  });
  return out;
}

std::map<std::string, bool> parseFormatTools(std::string_view text) {
  std::map<std::string, bool> out;
  eachLine(text, [&](std::string_view line) {
    auto f = base::Fields(line);
    if (f.size() != 2) return;
    // Other names are dropped, and any answer but "yes" counts as a missing tool.
    if (f[0] == "ext4" || f[0] == "xfs" || f[0] == "btrfs") out[f[0]] = f[1] == "yes";
  });
  return out;
}

// Returns usage keyed by mount point. The first line is taken as the header without a look at it.
std::map<std::string, dfRow> parseDF(std::string_view text) {
  std::map<std::string, dfRow> out;
  bool header = true;
  eachLine(text, [&](std::string_view line) {
    if (header) {
      header = false;
      return;
    }
    auto f = base::Fields(line);
    // A row needs the six columns of df -P: source, total, used, available, percentage and mount
    // point.
    if (f.size() < 6) return;
    double total = parseFloat(f[1]), used = parseFloat(f[2]), avail = parseFloat(f[3]);
    double percent = 0;
    if (f[4].ends_with('%')) percent = parseFloat(std::string_view(f[4]).substr(0, f[4].size() - 1));
    // When the percentage is missing, unreadable or 0, it is worked out from the sizes: 51 of
    // 10240 MiB gives about 0.5 instead of 0.
    if (percent == 0 && total > 0) percent = used / total * 100;
    // df prints the mount point as it is, so one with a blank spans the
    // rest of the line.
    out[std::string(afterFields(line, 5))] = dfRow{total / 1024, used / 1024, avail / 1024, percent};
  });
  return out;
}

std::vector<fstabLine> parseFSTAB(std::string_view text) {
  std::vector<fstabLine> out;
  eachLine(text, [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) return;
    auto f = base::Fields(line);
    // Only source and mount point are kept. They are decoded after the split, as an escaped blank
    // would otherwise break a field in two.
    if (f.size() >= 2) out.push_back({decodeFstabField(f[0]), decodeFstabField(f[1])});
  });
  return out;
}

bool fstabMatches(const std::vector<fstabLine>& lines, const Device& d) {
  // A device is matched by mount point, by "/dev/" name or by UUID in any letter case. A line that
  // names its source in another way, such as LABEL=, is found only through the mount point.
  return std::ranges::any_of(lines, [&](const fstabLine& l) {
    if (!d.MountPoint.empty() && l.Mount == d.MountPoint) return true;
    if (l.Source == "/dev/" + d.Name) return true;
    return !d.UUID.empty() && l.Source.starts_with("UUID=") &&
           base::EqualFoldASCII(std::string_view(l.Source).substr(5), d.UUID);
  });
}

std::map<std::string, sysBlock> parseSysBlock(std::string_view text) {
  std::map<std::string, sysBlock> out;
  eachLine(text, [&](std::string_view raw) {
    auto parts = base::Split(base::TrimSpace(raw), "|");
    // Wants exactly name, size and start, so the split must keep an empty last part:
    // "sda1|204800|2048" is a partition, "sda|41943040|" a whole disk.
    if (parts.size() != 3 || parts[0].empty()) return;
    sysBlock b;
    b.Size = parseUnsigned(parts[1]);
    // Kept apart from Start because an absent start must not be mistaken for sector 0.
    b.HasStart = !parts[2].empty();
    if (b.HasStart) b.Start = parseUnsigned(parts[2]);
    out[parts[0]] = b;
  });
  return out;
}

// Sums the gaps before, between and after the partitions. On a disk of 20 sectors with partitions
// at 2-6 and 10-20 (ends exclusive), the gaps are 2 and 4 sectors, so the result is 6 * 512 = 3072
// bytes.
uint64_t freeBytes(const std::vector<const Device*>& partitions, const std::map<std::string, sysBlock>& sys,
                   const Device& disk) {
  if (disk.SizeBytes == 0) return 0;
  struct extent {
    uint64_t start, end;
  };
  std::vector<extent> extents;
  for (const Device* p : partitions) {
    auto it = sys.find(p->Name);
    // A partition without a known start and size is left out, so its space counts as free.
    if (it == sys.end() || !it->second.HasStart || it->second.Size == 0) continue;
    extents.push_back({it->second.Start, it->second.Start + it->second.Size});
  }
  std::ranges::sort(extents, {}, &extent::start);
  uint64_t sum = 0, cursor = 0;
  for (const auto& e : extents) {
    if (e.start > cursor) sum += (e.start - cursor) * 512;
    // The maximum keeps the cursor from moving back when one extent lies inside another, which
    // would count the same space twice.
    cursor = std::max(cursor, e.end);
  }
  uint64_t sectors = disk.SizeBytes / 512;
  if (cursor < sectors) sum += (sectors - cursor) * 512;
  return sum;
}

// The pointer refers into st.Devices and holds only as long as that vector is unchanged.
const Device* findDevice(const Status& st, std::string_view name) {
  for (const auto& d : st.Devices) {
    if (d.Name == name) return &d;
  }
  return nullptr;
}

bool hasDescendant(const std::vector<Device>& devices, std::string_view disk) {
  // Follows parent links upward from each device until disk turns up. A volume on sda3 has the
  // chain sda3, sda, so it counts for sda just as the partition does.
  std::map<std::string, std::string, std::less<>> parentOf;
  for (const auto& d : devices) parentOf[d.Name] = d.Parent;
  for (const auto& d : devices) {
    // A chain longer than the device list has gone round a cycle of
    // malformed parent links; it is cut there.
    std::string_view p = d.Parent;
    for (size_t steps = 0; !p.empty() && steps <= devices.size(); ++steps) {
      if (p == disk) return true;
      auto it = parentOf.find(p);
      if (it == parentOf.end()) break;
      p = it->second;
    }
  }
  return false;
}

// Joins the parsed sections by device name and mount point. The passes depend on their order: the
// first settles disk sizes, protection and the partition index, which the free space, growth and
// permission flags then use.
Status buildStatus(const std::map<std::string, std::string, std::less<>>& sections) {
  Status st;
  st.User = std::string(base::TrimSpace(section(sections, ">>USER<<")));
  st.CanSudo = base::TrimSpace(section(sections, ">>SUDO<<")) == "yes";
  st.FormatTools = parseFormatTools(section(sections, ">>TOOLS<<"));
  st.Devices = parseLSBLK(section(sections, ">>LSBLK<<"));
  auto df = parseDF(section(sections, ">>DF<<"));
  auto fstab = parseFSTAB(section(sections, ">>FSTAB<<"));
  auto sys = parseSysBlock(section(sections, ">>SYSBLOCK<<"));
  auto pttype = parsePTType(section(sections, ">>PTTYPE<<"));

  std::map<std::string, std::vector<size_t>> partsOf;  // parent name -> indexes of its partitions
  for (size_t i = 0; i < st.Devices.size(); ++i) {
    Device& d = st.Devices[i];
    auto sb = sys.find(d.Name);
    if (d.Type == "disk") {
      d.PartTable = base::ToLowerASCII(d.PartTable);
      // The type from lsblk's own line wins; the PTTYPE section fills in only when that is empty.
      if (d.PartTable.empty()) {
        auto pt = pttype.find(d.Name);
        if (pt != pttype.end()) d.PartTable = base::ToLowerASCII(pt->second);
      }
      // The sysfs size is in 512-byte sectors, so 41943040 becomes 21474836480 bytes. A missing or
      // zero size keeps lsblk's figure.
      if (sb != sys.end() && sb->second.Size > 0) d.SizeBytes = sb->second.Size * 512;
    }
    // An unmounted device looks up "", which is never a key because parseDF keeps only rows with a
    // sixth field, so its usage stays 0.
    if (auto row = df.find(d.MountPoint); row != df.end()) {
      d.TotalGB = row->second.TotalGB;
      d.UsedGB = row->second.UsedGB;
      d.FreeGB = row->second.FreeGB;
      d.UsedPercent = row->second.UsedPercent;
    }
    if (sb != sys.end() && sb->second.HasStart) d.StartSector = sb->second.Start;
    d.Protected = isProtectedMountPoint(d.MountPoint);
    d.InFstab = fstabMatches(fstab, d);
    if (d.Type == "part") partsOf[d.Parent].push_back(i);
  }

  for (auto& d : st.Devices) {
    if (d.Type != "disk") continue;
    std::vector<const Device*> parts;
    // The pointers stay valid because Devices neither grows nor shrinks after parsing.
    for (size_t i : partsOf[d.Name]) parts.push_back(&st.Devices[i]);
    d.FreeBytes = freeBytes(parts, sys, d);
  }

  for (auto& d : st.Devices) {
    if (d.Type != "part" || d.Protected || !growableFS(d.FSType)) continue;
    if (d.FSType != "ext4" && d.MountPoint.empty()) continue;  // xfs and btrfs grow only while mounted
    auto sb = sys.find(d.Name);
    if (sb == sys.end() || !sb->second.HasStart || sb->second.Size == 0) continue;
    const Device* parent = findDevice(st, d.Parent);
    if (parent == nullptr || parent->Type != "disk") continue;
    // Growth goes only forward, so end is the first sector behind the partition and limit the
    // nearest obstacle, at first the end of the disk.
    uint64_t end = sb->second.Start + sb->second.Size;
    uint64_t limit = parent->SizeBytes / 512;
    for (size_t i : partsOf[d.Parent]) {
      const Device& sibling = st.Devices[i];
      if (sibling.Name == d.Name) continue;
      auto ss = sys.find(sibling.Name);
      if (ss == sys.end() || !ss->second.HasStart || ss->second.Size == 0) continue;
      // Siblings that start before end cannot block growth. With end at 3048 and the next
      // partition at 5096, 2048 sectors remain, which makes MaxExtendBytes 1048576.
      if (ss->second.Start >= end && ss->second.Start < limit) limit = ss->second.Start;
    }
    if (end < limit) {
      d.Extendable = true;
      d.MaxExtendBytes = (limit - end) * 512;
    }
  }

  // Collects the disks that have at least one mounted partition; it must be complete before the
  // next loop sets Deletable.
  std::set<std::string, std::less<>> mountedParents;
  for (const auto& d : st.Devices) {
    if (d.Type == "part" && !d.MountPoint.empty()) mountedParents.insert(d.Parent);
  }

  for (auto& d : st.Devices) {
    // Other types, such as lvm, loop and rom, keep all their permission flags false.
    if (d.Type != "part" && d.Type != "disk") continue;
    bool unmounted = d.MountPoint.empty();
    d.Mountable = unmounted && mountableFS(d.FSType);
    // As Format decides: a whole disk is formatted only when nothing
    // (partition or volume) lies on it.
    d.Formattable = unmounted && !d.Protected && (d.Type != "disk" || !hasDescendant(st.Devices, d.Name));
    // One mounted partition blocks deletion for every partition of the same disk, including
    // unmounted ones.
    if (d.Type == "part") d.Deletable = unmounted && !d.Protected && !mountedParents.contains(d.Parent);
  }
  return st;
}

base::Result<Status> List(const base::Context& ctx, CommandRunner& r) {
  auto res = r.RunCommand(ctx, kProbeScript, kProbeTimeout);
  // A failed run that printed something is still parsed, and the sections that never arrived read
  // as empty.
  if (!res.status && base::TrimSpace(res.output).empty()) return std::unexpected(res.status.error());
  return buildStatus(base::SplitSections(res.output));
}

}  // namespace varnok::disk
