// The records of the package and the parsers of the client's JSON output.
#include "internal/docker/docker.h"

#include <functional>

#include <re2/re2.h>

#include "internal/base/strings.h"
#include "internal/docker/docker_internal.h"

namespace varnok::docker {
namespace {

using base::Json;

// Hands each non-blank line of out, trimmed, to fn; the first error stops.
base::Status parseLines(std::string_view out, const std::function<base::Status(std::string_view)>& fn) {
  for (const auto& piece : base::Split(out, "\n")) {
    auto line = base::TrimSpace(piece);
    // Skipping blanks covers the newline that ends the output, and makes entirely empty output a
    // success with no rows.
    if (line.empty()) continue;
    if (auto st = fn(line); !st) return st;
  }
  return base::Ok();
}

// Decodes one line as a JSON object into the fields; errors come with the
// listing's own prefix.
base::Status decodeRow(std::string_view line, std::string_view prefix, std::initializer_list<base::JsonField> fields) {
  auto j = base::ParseJSON(line);
  if (!j) return base::Fail(base::Wrap(prefix, j.error()));
  if (auto st = base::DecodeObject(*j, fields); !st) return base::Fail(base::Wrap(prefix, st.error()));
  return base::Ok();
}

}  // namespace

// Turns the client's time into RFC 3339 by joining date and time with "T" and putting a colon into
// the offset: "2024-03-05 17:00:00 +0800 CST" becomes "2024-03-05T17:00:00+08:00". The clock time
// is not shifted, and the zone's name is dropped because the offset already fixes the instant.
std::string rfc3339FromDocker(std::string_view text) {
  // "2024-03-05 17:00:00 +0800 CST": date, time, offset and the zone's name.
  static const RE2 kDockerTime(R"((\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d(?:\.\d+)?) ([+-])(\d\d)(\d\d)(?: \S+)?)");
  std::string date, time, sign, hours, minutes;
  // Text in another form comes back unchanged rather than as an error, so an unexpected time does
  // not cost the caller the whole listing.
  if (!RE2::FullMatch(text, kDockerTime, &date, &time, &sign, &hours, &minutes)) return std::string(text);
  // The sign is not looked at for a zero offset, so +0000 and -0000 both end in "Z".
  if (hours == "00" && minutes == "00") return date + "T" + time + "Z";
  return date + "T" + time + sign + hours + ":" + minutes;
}

// One row of "docker network ls" per line, with id, name, driver and scope.
base::Result<std::vector<Network>> parseNetworkList(std::string_view out) {
  std::vector<Network> list;
  auto st = parseLines(out, [&](std::string_view line) {
    Network n;
    auto st = decodeRow(line, "解析网络行失败",
                        {{"ID", n.ID}, {"Name", n.Name}, {"Driver", n.Driver}, {"Scope", n.Scope}});
    // The row is added only once it has decoded; a failed status goes back to parseLines, which
    // stops there.
    if (st) list.push_back(std::move(n));
    return st;
  });
  // One bad row fails the whole listing, and the rows read before it are discarded.
  if (!st) return base::Fail(st.error());
  return list;
}

Json Container::ToJson() const {
  return Json{{"id", ID},         {"name", Name},     {"image", Image}, {"command", Command},
              {"state", State},   {"status", Status}, {"ports", Ports}, {"created_at", CreatedAt}};
}

Json Image::ToJson() const {
  return Json{{"id", ID}, {"repository", Repository}, {"tag", Tag}, {"size", Size}, {"created_at", CreatedAt}};
}

Json Network::ToJson() const {
  Json j{{"id", ID}, {"name", Name}, {"driver", Driver}, {"scope", Scope}};
  // Subnet and gateway are left out when empty, so a reader must expect the keys to be absent. The
  // container count is written even when it is zero.
  if (!Subnet.empty()) j["subnet"] = Subnet;
  if (!Gateway.empty()) j["gateway"] = Gateway;
  j["containers"] = Containers;
  return j;
}

Json Port::ToJson() const {
  Json j{{"host", Host}, {"container", Container}, {"proto", Proto}};
  if (!HostIP.empty()) j["host_ip"] = HostIP;
  return j;
}

// Decoding does not check ranges or the protocol. ValidPort does that later, when BuildRunCommand
// uses the port.
base::Status Port::FromJson(const Json& j) {
  return base::DecodeObject(j, {{"host", Host}, {"container", Container}, {"proto", Proto}, {"host_ip", HostIP}});
}

Json Volume::ToJson() const { return Json{{"host", Host}, {"container", Container}, {"readonly", Readonly}}; }

base::Status Volume::FromJson(const Json& j) {
  return base::DecodeObject(j, {{"host", Host}, {"container", Container}, {"readonly", Readonly}});
}

// Fills the fields without judging them; BuildRunCommand applies the rules for names, ports,
// variables and mounts before any of them reaches a command.
base::Status ContainerSpec::FromJson(const Json& j) {
  return base::DecodeObject(j, {{"name", Name},
                                {"image", Image},
                                {"ports", Ports},
                                {"envs", Envs},
                                {"volumes", Volumes},
                                {"restart", Restart}});
}

base::Result<std::vector<Container>> ParseContainers(std::string_view out) {
  std::vector<Container> list;
  auto st = parseLines(out, [&](std::string_view line) {
    Container c;
    std::string names;
    auto st = decodeRow(line, "解析容器行失败",
                        {{"ID", c.ID},
                         {"Names", names},
                         {"Image", c.Image},
                         {"Command", c.Command},
                         {"State", c.State},
                         {"Status", c.Status},
                         {"Ports", c.Ports},
                         {"CreatedAt", c.CreatedAt}});
    if (!st) return st;
    // Docker separates several names with commas, and only the first is kept: "web,proxy/web"
    // gives "web". Without a comma find returns npos, and substr then takes the whole text.
    c.Name = names.substr(0, names.find(','));
    c.CreatedAt = rfc3339FromDocker(c.CreatedAt);
    list.push_back(std::move(c));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return list;
}

base::Result<std::vector<Image>> ParseImages(std::string_view out) {
  std::vector<Image> list;
  auto st = parseLines(out, [&](std::string_view line) {
    Image i;
    auto st = decodeRow(line, "解析镜像行失败",
                        {{"ID", i.ID},
                         {"Repository", i.Repository},
                         {"Tag", i.Tag},
                         {"Size", i.Size},
                         {"CreatedAt", i.CreatedAt}});
    if (!st) return st;
    i.CreatedAt = rfc3339FromDocker(i.CreatedAt);
    list.push_back(std::move(i));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return list;
}

// "docker network inspect" prints one JSON array spread over many lines, so the text is parsed as
// a single document instead of through parseLines.
base::Result<std::vector<Network>> ParseNetworks(std::string_view out) {
  constexpr std::string_view kPrefix = "解析网络输出失败";
  auto doc = base::ParseJSON(out);
  if (!doc) return base::Fail(base::Wrap(kPrefix, doc.error()));
  // Null passes this check on purpose and becomes an empty list below; any other type that is not
  // an array is an error.
  if (!doc->is_array() && !doc->is_null()) return base::Fail(base::Wrap(kPrefix, base::jsonTypeError(*doc, "array")));

  // These local types mirror the nesting of the inspect output, where each network has an "IPAM"
  // object whose "Config" array holds the subnet and gateway pairs.
  struct IPAMConfig {
    std::string Subnet, Gateway;
    base::Status FromJson(const Json& j) { return base::DecodeObject(j, {{"Subnet", Subnet}, {"Gateway", Gateway}}); }
  };
  struct IPAM {
    std::vector<IPAMConfig> Config;
    base::Status FromJson(const Json& j) { return base::DecodeObject(j, {{"Config", Config}}); }
  };

  std::vector<Network> list;
  if (doc->is_null()) return list;
  for (const auto& rec : *doc) {
    Network n;
    IPAM ipam;
    // Kept as raw JSON because only the number of entries is needed, not what each attached
    // container's record holds.
    Json containers;
    auto st = base::DecodeObject(rec, {{"Id", n.ID},
                                       {"Name", n.Name},
                                       {"Driver", n.Driver},
                                       {"Scope", n.Scope},
                                       {"IPAM", ipam},
                                       {"Containers", containers}});
    if (!st) return base::Fail(base::Wrap(kPrefix, st.error()));
    if (!containers.is_null() && !containers.is_object()) {
      return base::Fail(base::Wrap(kPrefix, base::jsonTypeError(containers, "object")));
    }
    // Only the first address range is reported, so a network with an IPv4 and an IPv6 range shows
    // whichever docker lists first. Networks without a range, such as "host", keep both fields
    // empty, and ToJson then omits them.
    if (!ipam.Config.empty()) {
      n.Subnet = ipam.Config.front().Subnet;
      n.Gateway = ipam.Config.front().Gateway;
    }
    // The object has one entry per attached container, so its size is the count; a null value
    // counts as zero.
    n.Containers = containers.is_object() ? static_cast<int64_t>(containers.size()) : 0;
    list.push_back(std::move(n));
  }
  return list;
}

}  // namespace varnok::docker
