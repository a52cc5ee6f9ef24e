// Playback data-source arguments: the time range, the step and the cursor declaration for the
// recorded-data store.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal.h"

namespace {

// Releases the lexer on each return path of TutPlaybackDsArgParse, so none of its early returns
// needs its own call to TutLexDestroy.
struct LexerFree {
  void operator()(T_LEXER lx) const { TutLexDestroy(lx); }
};
using LexerPtr = std::unique_ptr<T_LEXER_STRUCT, LexerFree>;

// A name that stands in the declaration as one value.
bool valid_name(const std::string &name) {
  // The loop below lets a single '-' through, so a pair needs this separate search: "a-b" passes
  // and "a--b" is refused.
  if (name.empty() || name.find("--") != std::string::npos) return false;
  for (unsigned char c : name) {
    // Names go into the declaration without quotes. A blank, comma, quote or parenthesis is not in
    // this set, so a name cannot end the IN list it stands in. The ranges are written out, so the
    // locale has no say, and bytes above 127 are refused.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '/' || c == '*' || c == '%' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The separator goes in front of each name but the first, so {"a", "b"} gives "a, b". An empty s
// marks the first name, which works because finish has already refused empty names.
std::string join(const std::vector<std::string> &names) {
  std::string s;
  for (const auto &n : names) {
    if (!s.empty()) s += ", ";
    s += n;
  }
  return s;
}

// Seventeen significant digits are enough for an IEEE double to survive the trip through text and
// back unchanged.
std::string number_text(T_REAL8 v) { return qs::format("%.17g", v); }

bool keyword_is(const char *word, const char *keyword) { return TutStrCmpi(word, keyword) == 0; }

// Call run first and finish only after it succeeds, because finish works on the lists and the end
// flag that run collected. The methods look at lx_->token to decide what comes next, accept it,
// test failed(), and only then use lx_->id, lx_->num or lx_->str.
class Parser {
 public:
  // Both pointers are borrowed: the argument text is needed again for warnings and the lexer for
  // each read, so they must outlive the parser.
  Parser(const char *dsarg, T_LEXER lx) : dsarg_(dsarg), lx_(lx) {}

  // Reads the argument; 0 on failure, else 1 (end given) or 2.
  int run(T_REAL8 *incrp, char *pb_name, T_INT4 pb_name_size, T_REAL8 *startp, T_REAL8 *endp) {
    *incrp = -1.0;
    // The start has no keyword and must come first, so an argument without one fails here.
    if (!read_start(startp)) return 0;
    // The clauses may come in any order and may repeat. Repeated list clauses add to the same
    // list, while a later inc replaces the earlier value.
    while (!failed() && lx_->token != T_TOK_EOF) {
      TutLexAcceptId(lx_);
      if (failed()) break;
      std::string word = lx_->id;
      if (keyword_is(word.c_str(), "end")) {
        if (!read_end(endp)) return 0;
      } else if (keyword_is(word.c_str(), "inc")) {
        TutLexAcceptSignedReal(lx_);
        if (failed()) break;
        // Negative increments are refused because -1.0 stands for "no inc given"; finish would
        // silently replace one with the option's value. Zero is accepted and kept.
        if (lx_->num < 0.0) {
          TutWarning("Invalid increment (%s) in playback data source arg\n", TutRealToStr(lx_->num));
          return 0;
        }
        *incrp = lx_->num;
      } else if (keyword_is(word.c_str(), "msg_type")) {
        read_list(&msg_types_, [this] {
          TutLexAcceptId(lx_);
          return std::string(lx_->id);
        });
      } else if (keyword_is(word.c_str(), "dg") || keyword_is(word.c_str(), "datagroup") ||
                 keyword_is(word.c_str(), "subject")) {
        // A missing text becomes an empty name, which valid_name refuses later in finish.
        read_list(&subjects_, [this] {
          TutLexAcceptFileName(lx_);
          return std::string(lx_->str.str != nullptr ? lx_->str.str : "");
        });
      } else if (keyword_is(word.c_str(), "var") || keyword_is(word.c_str(), "variable") ||
                 keyword_is(word.c_str(), "slot")) {
        read_list(&slots_, [this] {
          TutLexAcceptSlotOrAlias(lx_);
          return std::string(lx_->str.str != nullptr ? lx_->str.str : "");
        });
      } else if (keyword_is(word.c_str(), "pb")) {
        TutLexAcceptFileName(lx_);
        if (failed()) break;
        // The name has been read by now even when the caller passes no buffer, so the clause is
        // consumed either way.
        if (pb_name != nullptr && pb_name_size > 0) {
          qs::copy_bounded(pb_name, static_cast<size_t>(pb_name_size), lx_->str.str != nullptr ? lx_->str.str : "");
        }
      } else {
        TutWarning("Invalid keyword in playback data source arg: %s\n", word.c_str());
        return 0;
      }
    }
    // The breaks above and a failed read_list all end here, so they share one warning. read_start
    // and read_end return 0 earlier, having dealt with their own failures.
    if (failed()) return syntax_error();
    return end_given_ ? 1 : 2;
  }

  // Defaults from the options, the checks of the names and the declaration; false on failure.
  bool finish(T_REAL8 *incrp, T_REAL8 start, const char *cursor, T_SAFE_STRING *ssp) {
    // Slots are selected from DATA, subjects and message types from MESSAGES, and one declaration
    // has a single source. The test runs before the option's subjects are added, so these cannot
    // clash with slots given in the argument.
    if (!slots_.empty() && (!subjects_.empty() || !msg_types_.empty())) {
      TutWarning("Cannot have slots with either subject or message\n");
      return false;
    }
    // Message types alone do not stop the option's subjects from being added; only subjects or
    // slots in the argument do.
    if (subjects_.empty() && slots_.empty()) option_subjects();
    if (*incrp < 0.0) *incrp = option_frame_interval();
    // Names from the option pass the same check as names from the argument. It runs before ssp is
    // touched, so a refused name leaves the caller's string as it was.
    for (const auto *list : {&subjects_, &msg_types_, &slots_}) {
      for (const auto &name : *list) {
        if (!valid_name(name)) return syntax_error() != 0;
      }
    }
    // For subjects a and b, start 0, increment 2, an end and cursor c, the text becomes "DECLARE c
    // CURSOR FOR SELECT FROM MESSAGES WHERE SUBJECT IN (a, b) AND TIME = 0 INTO c INCREMENT 2 USE
    // CHECKPOINTS".
    std::string decl = "DECLARE ";
    decl += cursor;
    decl += " CURSOR FOR SELECT FROM ";
    bool messages = !subjects_.empty() || !msg_types_.empty();
    if (messages) {
      decl += "MESSAGES WHERE ";
      // Each filter can end in AND because the TIME clause follows in every case.
      if (!subjects_.empty()) decl += "SUBJECT IN (" + join(subjects_) + ") AND ";
      if (!msg_types_.empty()) decl += "MSG_TYPE IN (" + join(msg_types_) + ") AND ";
    } else {
      decl += "DATA WHERE ";
      if (!slots_.empty()) decl += "SLOT IN (" + join(slots_) + ") AND ";
    }
    decl += "TIME = " + number_text(start) + " INTO " + cursor;
    // Only the increment depends on the end being given. The end time itself is not in the text;
    // the caller gets it through endp.
    if (end_given_) decl += " INCREMENT " + number_text(*incrp);
    if (messages) decl += " USE CHECKPOINTS";
    TutSafeStringAppend(ssp, decl.c_str());
    return true;
  }

 private:
  bool failed() const { return qs::lex_failed(lx_); }

  // Returns 0 so that run can return it directly; the bool methods turn it into false with "!= 0".
  int syntax_error() {
    TutWarning("Syntax error in playback data source arg: %s\n", dsarg_);
    return 0;
  }

  // A time text for the current converter, or a number (negative: back from now).
  bool read_start(T_REAL8 *startp) {
    if (lx_->token == T_TOK_STRING) {
      TutLexAccept(lx_, T_TOK_STRING);
      if (failed()) return syntax_error() != 0;
      return TutTimeStrToNum(lx_->str.str, startp) != T_FALSE;
    }
    TutLexAcceptSignedReal(lx_);
    if (failed()) return syntax_error() != 0;
    T_REAL8 start = lx_->num;
    if (start < 0.0) {
      T_REAL8 now = TutGetCurrentTime();
      // A current time of 0.0 counts as not set. Without the wall clock in its place, a start of
      // -60 would stay -60 instead of meaning a minute ago.
      if (now == 0.0) now = TutGetWallTime();
      start += now;
    }
    *startp = start;
    return true;
  }

  // A negative number is stored as it stands here; unlike the start, it is not counted back from
  // now.
  bool read_end(T_REAL8 *endp) {
    if (lx_->token >= T_TOK_IDENTIFIER) {
      TutLexAcceptId(lx_);
      if (failed()) return syntax_error() != 0;
      if (keyword_is(lx_->id, "_now")) *endp = TutGetWallTime();
    } else if (lx_->token == T_TOK_STRING) {
      TutLexAccept(lx_, T_TOK_STRING);
      if (failed()) return syntax_error() != 0;
      std::string text = lx_->str.str != nullptr ? lx_->str.str : "";
      if (!TutTimeStrToNum(text.c_str(), endp)) {
        TutWarning("Could not convert end time %s\n", text.c_str());
        return false;
      }
    } else {
      TutLexAcceptSignedReal(lx_);
      if (failed()) return syntax_error() != 0;
      *endp = lx_->num;
    }
    // Set only after the end was read, since it decides both run's result and the INCREMENT part
    // of the declaration.
    end_given_ = true;
    return true;
  }

  // One name, then more after commas, each read by `accept`.
  template <typename Accept>
  void read_list(std::vector<std::string> *list, Accept accept) {
    // At least one name is required, and another after each comma. The failure test comes before
    // push_back, so a name that was not read properly never enters the list.
    for (;;) {
      std::string name = accept();
      if (failed()) return;
      list->push_back(name);
      if (lx_->token != T_TOK_COMMA) return;
      TutLexAccept(lx_, T_TOK_COMMA);
      if (failed()) return;
    }
  }

  void option_subjects() {
    T_OPTION option;
    {
      qs::ErrStateGuard keep;
      option = TutOptionLookup("subjects");
    }
    // The value is a plain pointer whose meaning depends on the option's type, so the type must be
    // checked before it is walked as a list.
    if (option == nullptr || !T_GOPT_KNOWN(option) || T_GOPT_TYPE(option) != T_OPT_TYPE_STRING_LIST) return;
    for (auto *n = static_cast<T_OPTION_LIST_NODE>(option->value); n != nullptr; n = n->next) {
      if (n->string != nullptr) subjects_.emplace_back(n->string);
    }
  }

  // Gives 0.0 when the option is not registered, is unknown or cannot be read, and leaves the
  // caller's error number alone.
  static T_REAL8 option_frame_interval() {
    qs::ErrStateGuard keep;
    T_REAL8 value = 0.0;
    return qs::option_num("frame_interval", 0.0, &value) == qs::OptionRead::kValue ? value : 0.0;
  }

  const char *dsarg_;
  T_LEXER lx_;
  bool end_given_ = false;
  std::vector<std::string> subjects_;
  std::vector<std::string> msg_types_;
  std::vector<std::string> slots_;
};

}  // namespace

extern "C" {

// Returns 0 on failure, 1 when an end was given and 2 when not; in the last case endp is not
// written. The declaration is appended to ssp only on success, but incrp, startp, endp and pb_name
// may already have been changed when a later step fails.
int TutPlaybackDsArgParse(const char *dsarg, T_SAFE_STRING *ssp, T_REAL8 *incrp, const char *cursor_name,
                          char *pb_name, T_INT4 pb_name_size, T_REAL8 *startp, T_REAL8 *endp) {
  QS_ASSERT(dsarg != nullptr, "dsarg != NULL");
  QS_ASSERT(ssp != nullptr, "ssp != NULL");
  QS_ASSERT(incrp != nullptr, "incrp != NULL");
  QS_ASSERT(startp != nullptr, "startp != NULL");
  QS_ASSERT(endp != nullptr, "endp != NULL");
  if (dsarg == nullptr || ssp == nullptr || incrp == nullptr || startp == nullptr || endp == nullptr) {
    return qs::fail(T_ERR_NULL_PTR, 0);
  }
  // Cleared before parsing, so the caller finds an empty name when the argument has no pb clause.
  if (pb_name != nullptr && pb_name_size > 0) pb_name[0] = '\0';
  // The cursor name goes into the declaration twice and does not pass through valid_name, so it is
  // checked here.
  if (cursor_name == nullptr || cursor_name[0] == '\0' || !TutIdIsValid(cursor_name)) {
    TutWarning("Invalid cursor name in playback data source arg: %s\n", cursor_name != nullptr ? cursor_name : "(null)");
    return 0;
  }
  LexerPtr lx(TutLexCreate(T_LEX_ATT_STRING, dsarg, T_LEX_ATT_ERROR_FUNC, TutLexLongjmpErrorFunc, 0));
  if (lx == nullptr) return 0;
  Parser parser(dsarg, lx.get());
  // read_start looks at the current token before accepting anything, so a lexer that failed on its
  // first token must be caught before run.
  if (qs::lex_failed(lx.get())) {
    TutWarning("Syntax error in playback data source arg: %s\n", dsarg);
    return 0;
  }
  int result = parser.run(incrp, pb_name, pb_name_size, startp, endp);
  if (result == 0) return 0;
  if (!parser.finish(incrp, *startp, cursor_name, ssp)) return 0;
  return result;
}

}  // extern "C"
