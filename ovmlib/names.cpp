// Process names: the builder, the parser of listed names, the name records, the wildcard
// comparison and this node's name with its domain.
#include <cctype>
#include <cstring>
#include <string_view>

#include "ovm_internal.h"

namespace {

constexpr char kPrefix[] = "ov_";

char g_name_buffer[T_OVM_FIELD_SIZE];  // the builder's result
// Holds the parts of the last name parsed. The TovExtract functions hand out pointers into it, and
// even a failed parse clears it.
struct ParseBuffers {
  char application[T_OVM_FIELD_SIZE];
  char host[T_OVM_FIELD_SIZE];
  char domain[T_OVM_FIELD_SIZE];
  char resource[T_OVM_FIELD_SIZE];
} g_parse;
char g_node_name[T_STRING_SIZE + T_OVM_FIELD_SIZE * 4];

// Appends a part, keeping the whole within the name length.
void add(std::string &out, const char *part) {
  if (part == nullptr) return;
  // Taking the smaller value first keeps the unsigned subtraction from wrapping. Once the name is
  // full the room is 0 and further parts add nothing.
  size_t room = T_OVM_NAME_LEN - std::min(out.size(), static_cast<size_t>(T_OVM_NAME_LEN));
  out.append(std::string_view(part).substr(0, room));
}

// The part is copied to a string first because a view has no terminator. The buffer must hold
// T_OVM_FIELD_SIZE characters.
void store(char *buffer, std::string_view part) {
  std::string s(part.substr(0, T_OVM_NAME_LEN));
  qs::copy_bounded(buffer, T_OVM_FIELD_SIZE, s.c_str());
}

// The domain from the option `domains`, empty when it has no value.
std::string domain_value() {
  std::string value;
  return qs::ovm::option_text("domains", &value) == qs::ovm::Opt::kValue ? value : std::string();
}

T_STR build_own(T_STR out, T_CONST_STR application, T_CONST_STR resource) {
  T_STRING node;
  TutGetNodeName(node);
  std::string domain = domain_value();
  // Held until the copy is done, because the builder returns a shared buffer. The builder takes
  // the same lock again inside, so the lock has to be re-entrant.
  qs::ProcessLock lock;
  T_STR name = ovBuildUniqueDatagroupName(application, node, domain.empty() ? nullptr : domain.c_str(), resource,
                                          kPrefix, "://", ".", "/", T_FALSE);
  qs::copy_bounded(out, T_OVM_FIELD_SIZE, name);
  return out;
}

// Parses into the process-wide buffers (cleared first); false when the name does not parse.
bool parse(const char *name) {
  // The prefix is completed to its absolute form, so only a name that carries the default subject
  // prefix can parse.
  std::string begin = qs::ovm::absolute_subject(kPrefix);
  qs::ProcessLock lock;
  // Cleared before the checks, so a rejected name leaves empty parts rather than those of the
  // previous name.
  std::memset(&g_parse, 0, sizeof g_parse);
  if (name == nullptr) return false;
  std::string_view rest(name);
  if (rest.size() < begin.size() || strncasecmp(name, begin.c_str(), begin.size()) != 0) return false;
  rest.remove_prefix(begin.size());
  size_t colon = rest.find(':');
  // The first colon must open the separator, so an application part cannot contain one.
  if (colon == std::string_view::npos || rest.substr(colon, 3) != "://") return false;
  std::string_view application = rest.substr(0, colon);
  rest.remove_prefix(colon + 3);
  std::string_view host, domain;
  // The host ends at the first dot and the domain runs to the slash after it: "n1.lab.x/main"
  // gives host "n1" and domain "lab.x".
  if (size_t dot = rest.find('.'); dot != std::string_view::npos) {
    host = rest.substr(0, dot);
    rest.remove_prefix(dot + 1);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    domain = rest.substr(0, slash);
    rest.remove_prefix(slash);
  } else {
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    host = rest.substr(0, slash);
    rest.remove_prefix(slash);
  }
  if (rest.empty() || rest.front() != '/') return false;
  // Everything after this slash is the resource, further slashes included.
  rest.remove_prefix(1);
  store(g_parse.application, application);
  store(g_parse.host, host);
  store(g_parse.domain, domain);
  store(g_parse.resource, rest);
  return true;
}

// Glob comparison over upper-cased texts, a "*" retrying every later place of the text.
bool glob(const char *p, const char *t) {
  const char *star = nullptr, *retry = nullptr;
  while (*t != '\0') {
    if (*p == '?' || (*p != '*' && *p != '\0' && std::toupper(static_cast<unsigned char>(*p)) ==
                                                    std::toupper(static_cast<unsigned char>(*t)))) {
      ++p;
      ++t;
    } else if (*p == '*') {
      // Remembers the star and the place in the text, and first tries to let the star match
      // nothing.
      star = p++;
      retry = t;
    } else if (star != nullptr) {
      // The star takes in one more character and matching resumes after it. For "a*c" on "abcc"
      // the star first takes "b", the pattern then ends one character early, and a second retry
      // lets it take "bc" and match.
      p = star + 1;
      t = ++retry;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

}  // namespace

extern "C" {

// With wildcard set, a null part becomes "*"; without it, a null part is left out. The result is
// in the shared buffer and is overwritten by the next call, so copy it under the process lock.
T_STR ovBuildUniqueDatagroupName(T_CONST_STR application, T_CONST_STR host, T_CONST_STR domain, T_CONST_STR resource,
                                 T_CONST_STR prefix, T_CONST_STR separator, T_CONST_STR domain_separator,
                                 T_CONST_STR resource_separator, T_BOOL wildcard) {
  std::string out;
  add(out, prefix);
  add(out, application == nullptr && wildcard ? "*" : application);
  add(out, separator);
  if (wildcard) {
    if (host == nullptr) host = "*";
    if (domain == nullptr) domain = "*";
  }
  if (host != nullptr && domain != nullptr && std::strcmp(host, "*") == 0 && std::strcmp(domain, "*") == 0) {
    add(out, "*");
  } else {
    add(out, host);
    // An empty domain drops its separator too, so no dot is left behind the host.
    if (domain != nullptr && *domain != '\0') {
      add(out, domain_separator);
      add(out, domain);
    }
  }
  add(out, resource_separator);
  add(out, resource == nullptr && wildcard ? "*" : resource);
  qs::ProcessLock lock;
  qs::copy_bounded(g_name_buffer, sizeof g_name_buffer, out.c_str());
  return g_name_buffer;
}

// Returns 0, or 8 with the error number set when an argument is null. The output needs
// T_OVM_FIELD_SIZE characters.
T_INT4 TovBuildUniqueSubject(T_STR out, T_CONST_STR application, T_CONST_STR resource) {
  if (out == nullptr || application == nullptr || resource == nullptr) return qs::fail<T_INT4>(T_ERR_NULL_PTR, 8);
  build_own(out, application, resource);
  return 0;
}

// Builds the same name as TovBuildUniqueSubject, but returns the buffer.
T_STR TovSetIdentStr(T_STR out, T_CONST_STR application, T_CONST_STR resource) {
  if (out == nullptr || application == nullptr || resource == nullptr) return qs::fail<T_STR>(T_ERR_NULL_PTR, nullptr);
  return build_own(out, application, resource);
}

// The text follows "://" unchanged; neither the node nor the domain is added.
T_BOOL TovBuildSubject(T_STR out, T_CONST_STR application, T_CONST_STR text) {
  if (out == nullptr || application == nullptr || text == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  std::string s;
  add(s, kPrefix);
  add(s, application);
  add(s, "://");
  add(s, text);
  qs::copy_bounded(out, T_OVM_FIELD_SIZE, s.c_str());
  return T_TRUE;
}

// Null parts become wildcards. The mask is allocated here and belongs to the caller.
T_STR TovBuildResolveMask(T_CONST_STR application, T_CONST_STR host, T_CONST_STR domain, T_CONST_STR resource) {
  auto mask = static_cast<T_STR>(T_CALLOC(T_OVM_FIELD_SIZE, "mask"));
  if (mask == nullptr) return nullptr;
  qs::ProcessLock lock;
  qs::copy_bounded(mask, T_OVM_FIELD_SIZE,
                   ovBuildUniqueDatagroupName(application, host, domain, resource, kPrefix, "://", ".", "/", T_TRUE));
  return mask;
}

// The results point into the parse buffers and have to be copied before another name is parsed. A
// part whose pointer is null is skipped.
T_BOOL TovExtractMask(T_CONST_STR name, T_STR *application, T_STR *host, T_STR *domain, T_STR *resource) {
  if (!parse(name)) return T_FALSE;
  if (application != nullptr) *application = g_parse.application;
  if (host != nullptr) *host = g_parse.host;
  if (domain != nullptr) *domain = g_parse.domain;
  if (resource != nullptr) *resource = g_parse.resource;
  return T_TRUE;
}

T_STR TovExtractAppl(T_CONST_STR name) { return parse(name) ? g_parse.application : nullptr; }
T_STR TovExtractHost(T_CONST_STR name) { return parse(name) ? g_parse.host : nullptr; }
T_STR TovExtractDomain(T_CONST_STR name) { return parse(name) ? g_parse.domain : nullptr; }
T_STR TovExtractResource(T_CONST_STR name) { return parse(name) ? g_parse.resource : nullptr; }

T_STR TovExtractSubjectName(T_OVM_MASK *record) {
  if (record == nullptr) return qs::fail<T_STR>(T_ERR_NULL_PTR, nullptr);
  return record->name;
}

T_OVM_MASK *ovBuildResolveMaskDG(T_CONST_STR name) {
  if (name == nullptr) return qs::fail<T_OVM_MASK *>(T_ERR_NULL_PTR, nullptr);
  auto record = static_cast<T_OVM_MASK *>(T_CALLOC(sizeof(T_OVM_MASK), "mask"));
  store(record->name, name);
  // Held over the parse and the four copies, so that no other thread's parse can mix its parts
  // into the record. A name that does not parse still gives a record, with only its name filled.
  qs::ProcessLock lock;
  if (parse(name)) {
    std::memcpy(record->application, g_parse.application, T_OVM_FIELD_SIZE);
    std::memcpy(record->host, g_parse.host, T_OVM_FIELD_SIZE);
    std::memcpy(record->domain, g_parse.domain, T_OVM_FIELD_SIZE);
    std::memcpy(record->resource, g_parse.resource, T_OVM_FIELD_SIZE);
  }
  return record;
}

T_STR TovGetNodeName(void) {
  qs::ProcessLock lock;
  T_STRING node;
  TutGetNodeName(node);
  std::string name = node;
  bool exists = false;
  {
    qs::ErrStateGuard keep;
    exists = TutOptionLookup("domains") != nullptr;
  }
  // When the kit has not been started the option is missing, so the standard files are parsed
  // here, which creates it and may give it a value.
  if (!exists) {
    TovCommandParseStdFiles("orvendal");
    qs::ErrStateGuard keep;
    exists = TutOptionLookup("domains") != nullptr;
    QS_ASSERT(exists, "domains option exists");
  }
  // Node "n1" with domain "lab" gives "n1.lab"; without a domain it stays "n1".
  if (std::string domain = domain_value(); !domain.empty()) name += "." + domain;
  qs::copy_bounded(g_node_name, sizeof g_node_name, name.c_str());
  return g_node_name;
}

// Case is ignored, and "*" runs over dots and slashes like other characters.
T_BOOL ovDoesItMatchPattern(T_CONST_STR pattern, T_CONST_STR text) {
  if (pattern == nullptr || text == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  return glob(pattern, text) ? T_TRUE : T_FALSE;
}

}  // extern "C"
