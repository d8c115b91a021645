// The built-in rule table: 101 rows in evaluation order.
//
// Every pattern is searched, unanchored, in the decoded form of a text (decode.h: escapes, character
// references and up to three percent-decoding passes undone, "+" read as a space, invalid UTF-8 as U+FFFD).
// So a pattern names the decoded attack ("../", not "%2e%2e%2f") and must not lean on a literal "+". "^" and
// "$" are the ends of the whole tested text; a header row's text is "Name: value" with the name spelled as in
// its category's header list, which lets a row anchor on the one header it is about.
//
// Patterns are case-insensitive ("(?i)") unless the row is about an exact spelling; "(?-i:...)" pins
// base64 fragments, which are case-sensitive by nature, inside a case-insensitive row.
#include "waf/builtin_rules.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/strings.h"
#include "waf/condition.h"
#include "waf/engine.h"

namespace kavren::waf {

namespace {

// One line of the table before its pattern is compiled; ruleFromRow turns it into the Rule that
// the engine takes. The table fills these members by position, so their order is the column order.
// ID, Name and Category share a type, and swapping two of them here would still compile while
// putting the table's values under the wrong names. The views refer to string literals, which live
// as long as the process, so a Row may be copied or kept without owning that text.
struct Row {
  // ruleSkipsBinaryBodies picks its rule by this exact text, so renaming row 22 needs the same
  // change there. The second word of an ID is no substitute for the category:
  // "kavren.ldap.injection" is filed under "sqli", "kavren.esi.injection" under "xss" and
  // "kavren.upload.dangerous_extension" under "webshell".
  std::string_view ID;
  std::string_view Name;
  // Set by hand and not derived from the ID. For a row whose Fields include "headers" it also
  // bears on matching, because the header texts are those of the category's header list. Moving
  // such a row to another category can therefore change which headers its pattern meets, even when
  // the pattern itself stays the same.
  std::string_view Category;
  // The table uses values from 4 (row 21) to 10 (row 3, for one). The value is independent of the
  // action: row 96 has severity 8 and is a "log" row, while row 21 has severity 4 and leaves its
  // action empty. Raising or lowering a severity in the table does not turn a logging row into a
  // blocking one; that takes a change of Action.
  int Severity;
  // Rows 72, 76 and 96 to 101 hold "log"; the other rows leave this empty. The empty text is
  // handed on as it is, so a reader of a built rule's Action has to treat "" and "block" alike.
  std::string_view Action;  // "" (reported as "block") or "log"
  // The table draws on five names: url, query, body, headers and method. Row 9's "url, query,
  // body" stands for three separate texts, each of which its pattern is meant for. Nothing in
  // ruleFromRow compares a name with a known list, so the spelling rests on the table alone. The
  // two "method" rows, 69 and 84, anchor their patterns at both ends, so that "TRACE" matches as a
  // whole word and "TRACER" does not.
  std::string_view Fields;  // comma-separated
  // An owned string, unlike the other texts, because many patterns are joined at run time from the
  // fragment functions below; a view would point into a temporary that is gone once the table is
  // built. RE2 has no look-ahead, so a row that must test what follows a word consumes that
  // character or accepts the text's end. Row 11 ends its "&" branch with (?:$|[^\w=&\[]), which
  // takes "&sh -c" at the space and leaves "&sh=1" alone because "=" is excluded.
  std::string Pattern;  // "" for none
  // Has no part in matching. The longer texts are adjacent literals that the compiler joins
  // without adding anything, so a piece that is followed by another needs its own space at the
  // end, or two words run together.
  std::string_view Description;
};

// Pattern fragments several rows share.
//
// The ends of a path segment, for the rows that name whole file and directory names (a scanner row bans the
// client, so "/docs/kubeconfig-setup" or ".env.example" must not pass for "kubeconfig" or ".env"): a segment
// starts at the text's start or after a slash, and ends at the text's end or at what ends a path or a query
// pair (";" also starts a path parameter). A directory segment also ends at "/".
std::string segStart() { return R"re((?:^|[/\\]))re"; }
// Consumes one character, or none at the text's end. After segStart() and \.env, "/.env" matches
// at the end and "/.env?x=1" at the question mark. "/.env.example" fails, because "." is not in
// the set, and so does "/.env/x", because a slash would make the name a directory. The "$" means
// the end of the whole text as long as the row does not switch on the multi-line flag.
std::string fileEnd() { return R"re((?:$|[?#;&\s]))re"; }
// Differs from fileEnd() by the slash alone. Row 16 uses it after names that have content below
// them: "/.git/config" matches as soon as the slash after ".git" is reached, whereas "/.gitignore"
// fails at the "i". Using fileEnd() there would miss the files inside the directory, and using no
// end at all would take in longer names that merely begin the same way.
std::string dirEnd() { return R"re((?:$|[/?#;&\s]))re"; }
// The suffixes editors and administrators leave on backup copies.
std::string backupSuffix() { return R"re((?:bak|backup|old|orig|save|sav|swp|swo|tmp|temp|copy|\d{1,2}))re"; }

// SQL token separators: white space as SQL engines read it (vertical tab and no-break space too, and the
// replacement character an undecodable byte became), inline and versioned comments ("/*!50000" opens one
// whose text still runs), and line comments ended by a line feed.
std::string sqlSep() { return R"re((?:[\s\x0b\x{a0}\x{fffd}]|/\*.*?\*/|/\*!\d*|\*/|(?:--|#)[^\n]*\n))re"; }

// A table or column name as injected SQL writes it, quoted or not.
std::string sqlName() { return R"re([\w.$`"\[\]]+)re"; }
// The start of a value a SELECT returns in injected SQL: a star, a number, a string, a parenthesis, a
// variable, NULL, CASE, TOP, DISTINCT or a function call (not a word of prose: "; select the size").
std::string sqlValueStart() {
  // The outer group keeps the alternatives together, so a caller can put text before or after the
  // fragment. The last alternative is a name, optional separators and an opening parenthesis: in
  // "; select version()" the name is "version" and the parenthesis follows. In "; select the
  // size", "the" is followed by a space and then "s", so neither this nor another alternative
  // fits. sqlSep() returns a complete group, which is why the star after it repeats whole
  // separators. The words are in lower case and depend on the caller's (?i), which rows 4 and 33
  // set.
  return R"re((?:\*|\d|'|"|\(|@@?\w|null\b|case\b|top\b|distinct\b|[\w$.]+)re" + sqlSep() + R"re(*\())re";
}

// The word with `between` (a repeated group) allowed between its letters.
std::string spread(std::string_view word, const std::string& between) {
  // Filled letter by letter. With S standing for one splitter group, the word "data" and a
  // `between` of "S*" give "dS*aS*tS*a", which matches the plain word as well as its split forms.
  // The repetition comes from the caller: a `between` without a star would demand one splitter in
  // each gap. An empty word gives an empty pattern.
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    // Skips the first letter, so a word of n letters gets n - 1 copies of `between`: nine for
    // "javascript", one for "id". Nothing is added before the first letter or after the last, and
    // what may stand there is left to the caller. Row 8, for example, writes \b ahead of "data"
    // and its own group of splitters and white space ahead of the colon.
    if (i > 0) out += between;
    // The letter goes in without escaping, so the word must hold characters that mean themselves
    // in a pattern. The words passed in this table are plain letters; a "." would match nearly any
    // character, and a "+" or "(" would change the structure of the row around it. Letter case is
    // kept, so the row's flags decide whether capitals match too.
    out += word[i];
  }
  // The result is a bare sequence with no group around it. It can stand as one branch between
  // bars, as "whoami" does in row 71, because joining binds tighter than "|". A quantifier placed
  // after it would apply to the last letter alone, so a caller that wants to repeat the word has
  // to add a group.
  return out;
}

// What a browser drops from a URL scheme (tab, line feed, carriage return, NUL), and the comments and CDATA
// boundaries of markup that split a word without leaving a character in it.
std::string schemeSplit() { return R"re((?:[\t\n\r\x00]|<!--.*?-->|\]\]><!\[CDATA\[))re"; }

// What splits a shell word without changing it: quotes, backslashes, "$@" and "$*".
std::string shSplit() { return R"re((?:['"\\]|\$[@*]))re"; }
// The word with splitters allowed between its letters ("c'a't", "w\ho$@ami").
std::string shWord(std::string_view word) { return spread(word, shSplit() + "*"); }
// The word with at least one splitter in it: its quote-split forms only.
std::string shSplitWord(std::string_view word) {
  // One group holds all the alternatives, which lets row 71 join the results for several commands
  // with "|". With S for one splitter, "cat" becomes "(?:cS+aS*t|caS+t)": the first branch covers
  // "c'a't" and "c''at", the second covers "ca\t". The plain spelling "cat" matches neither
  // branch, since both require a splitter. Row 71 relies on that: it accepts the unsplit command
  // in a separate branch that also asks for an argument, so that ordinary prose after a semicolon
  // is left alone.
  std::string out = "(?:";
  // k is the number of letters before the first splitter. It starts at 1 and stays below the size,
  // so there is a letter on both sides of the splitter, and a word of n letters gives n - 1
  // branches: two for "cat", three each for "curl", "wget" and "bash". The word needs at least two
  // letters. With one, the loop would not run and the result would be the group "(?:)", which
  // matches at any position without consuming anything.
  for (std::size_t k = 1; k < word.size(); ++k) {
    // The bar goes between branches and not before the first. A leading bar would create an empty
    // branch, and in row 71 a separator on its own, such as the semicolon in "a; b", would then be
    // enough for a match.
    if (k > 1) out += "|";
    // The letters before the first splitter are joined as they are, the first gap needs one
    // splitter or more, and later gaps may have some or none. A split spelling therefore belongs
    // to the one branch of its first splitter: "b'a's'h" goes with k = 1, and "ba$@sh" with k = 2,
    // where "$@" counts as a single splitter. Repeated splitters in that first gap, as in
    // "ba''sh", are covered by the plus.
    out += std::string(word.substr(0, k)) + shSplit() + "+" + shWord(word.substr(k));
  }
  // Closes the group opened before the loop. Without it the bars would reach out into the caller's
  // pattern and split the whole row into unrelated alternatives.
  return out + ")";
}

// Commands an injected substitution runs, by name or path: recon (id, whoami, uname ...), readers and
// downloaders, shells and interpreters, and the file tools a dropper uses. Lower case, as the shell has them.
std::string shCommand() {
  // An optional directory, then one command name. The directory part covers "/bin/", "/sbin/",
  // "/usr/bin/" and "/usr/local/bin/", among others. The fragment has no end of its own, so rows
  // 12 and 13 put \b after it: "$(/usr/bin/id)" matches row 13, while "$(identity)" does not,
  // since "id" is followed by a letter. The literals are joined as they stand, so each seam needs
  // exactly one bar. A second one would add an empty name, and then "$(selector)" would match row
  // 13 as well.
  return R"re((?:(?:/usr)?(?:/local)?/s?bin/)?(?:id|whoami|uname|cat|ls|pwd|hostname|ifconfig|ipconfig|netstat|)re"
         R"re(printenv|echo|printf|sleep|ping|nslookup|dig|curl|wget|nc|ncat|netcat|telnet|bash|sh|zsh|dash|ksh|)re"
         R"re(powershell|cmd|python[23]?|perl|ruby|php|base64|xxd|rm|touch|chmod|chown|mkdir|nohup|busybox|socat|)re"
         R"re(crontab|sudo|systeminfo|tasklist))re";
}

// The table, built on first use (its patterns are joined from the fragments above).
const std::vector<Row>& rows() {
  // clang-format off
  static const std::vector<Row> table = {
    // 1
    {"kavren.sqli.union_select", "SQLi-UNION", "sqli", 9, "", "body, query",
     R"re((?i)union(?:\s|/\*.*?\*/)+(?:all(?:\s|/\*.*?\*/)+)?select)re",
     "UNION SELECT (optionally UNION ALL SELECT), with white space or inline comments between the words: "
     "appends a query of the attacker's to the application's."},
    // 2
    {"kavren.sqli.boolean_logic", "SQLi-OR", "sqli", 8, "", "body, query",
     R"re((?i)(?:'(?:\s|/\*.*?\*/)*(?:or|and)(?:\s|/\*.*?\*/)+[0-9]+'?(?:\s|/\*.*?\*/)*(?:=|like|--|#)))re",
     "A quote that closes a string literal, then OR or AND with a number and a comparison or a comment: the "
     "tautology that turns a WHERE clause true."},
    // 3
    {"kavren.sqli.drop_table", "SQLi-DROP", "sqli", 10, "", "body, query",
     R"re((?i)(?:\b(?:drop|truncate))re" + sqlSep() + R"re(+table\b|;)re" + sqlSep() + R"re(*(?:drop)re" + sqlSep() +
     R"re(+(?:table|database|schema|user|login|procedure|function|view|trigger|index)\b|truncate)re" + sqlSep() +
     R"re(+)re" + sqlName() + sqlSep() + R"re(*(?:$|;|--|#|/\*)|delete)re" + sqlSep() + R"re(+from\b|alter)re" +
     sqlSep() + R"re(+(?:table|database|user|login)\b|shutdown)re" + sqlSep() + R"re(*(?:$|;|--|#|/\*|with\b))))re",
     "DROP or TRUNCATE TABLE, and the destructive statements stacked after a query's end (a semicolon): "
     "DROP, TRUNCATE, DELETE FROM, ALTER and SHUTDOWN, with the separators SQL engines accept between "
     "the words (comments, vertical tab, no-break space)."},
    // 4
    {"kavren.sqli.insert_into", "SQLi-INSERT", "sqli", 8, "", "body, query",
     R"re((?i)(?:\b(?:insert|replace))re" + sqlSep() + R"re(+(?:(?:ignore|low_priority|delayed|high_priority))re" +
     sqlSep() + R"re(+)?into)re" + sqlSep() + R"re(+)re" + sqlName() + sqlSep() + R"re(*(?:\([^)]*\))re" + sqlSep() +
     R"re(*)?(?:values?|select|set)\b|\bupdate)re" + sqlSep() + R"re(+)re" + sqlName() + sqlSep() + R"re(+set)re" +
     sqlSep() + R"re(+)re" + sqlName() + sqlSep() + R"re(*=|\binto)re" + sqlSep() + R"re(+(?:outfile|dumpfile)\b|;)re" +
     sqlSep() + R"re(*(?:select)re" + sqlSep() + R"re(*)re" + sqlValueStart() + R"re(|call)re" + sqlSep() +
     R"re(+[\w.$]+)re" + sqlSep() + R"re(*\(|declare)re" + sqlSep() + R"re(+@|set)re" + sqlSep() + R"re(+@@?\w+)re" +
     sqlSep() + R"re(*=|exec(?:ute)?)re" + sqlSep() + R"re(*(?:master\.|xp_|sp_|\(|@|'|"|immediate\b))))re",
     "INSERT or REPLACE INTO a table (with an optional column list) VALUES, SELECT or SET, UPDATE ... SET, "
     "SELECT ... INTO OUTFILE, and the statements stacked after a query's end (a semicolon) that read, call "
     "or run: SELECT of a value, CALL, DECLARE, SET of a variable, EXEC; with the separators SQL engines "
     "accept between the words."},
    // 5
    {"kavren.xss.script_tag", "XSS-Script", "xss", 8, "", "body, query",
     R"re((?i)<script[^>]*>.*?</script>)re",
     "A script element with its closing tag."},
    // 6: any handler counts inside a tag; outside one only the listed names do ("online=1" is a parameter).
    // Quoted attribute values are stepped over whole, so "/online=1" inside an href is no handler.
    {"kavren.xss.event_handler", "XSS-Event", "xss", 7, "", "body, query",
     R"re((?i)(?:\bon(?:load|error|click|dblclick|contextmenu|keydown|keyup|keypress|mouseover|mouseout|mousedown|)re"
     R"re(mouseup|mousemove|mouseenter|mouseleave|pointerdown|pointerup|pointermove|pointerover|pointerout|)re"
     R"re(pointerenter|pointerleave|pointercancel|touchstart|touchend|touchmove|touchcancel|animationstart|)re"
     R"re(animationend|animationiteration|transitionstart|transitionend|transitionrun|transitioncancel|play|)re"
     R"re(playing|pause|ended|canplay|canplaythrough|loadstart|loadeddata|loadedmetadata|progress|seeked|seeking|)re"
     R"re(timeupdate|volumechange|durationchange)\s*=|<[a-z][\w:-]*(?:[^>"']|"[^"]*"|'[^']*')*?(?:[\s/]|"[^"]*"|)re"
     R"re('[^']*')on[a-z]{3,}\s*=))re",
     "An inline DOM event handler attribute being assigned: one of the load, error, click, key, mouse, "
     "pointer, touch, animation, transition and media events anywhere, and any on... attribute inside a tag "
     "(focus, blur, toggle, input, wheel ...): script that runs without a script element."},
    // 7: browsers drop tabs, line feeds, carriage returns and NULs inside a URL's scheme ("jav&#x09;ascript:").
    {"kavren.xss.javascript_uri", "XSS-Javascript", "xss", 7, "", "body, query",
     R"re((?i))re" + spread("javascript", schemeSplit() + "*") + R"re((?:)re" + schemeSplit() + R"re(|\s)*:)re",
     "The javascript: URL scheme, which runs script wherever a link or source is followed; also with the tab, "
     "line feed, carriage return or NUL a browser drops from a scheme (as character references too), or a "
     "comment or CDATA boundary, inside the word."},
    // 8
    {"kavren.xss.data_uri", "XSS-DataURI", "xss", 6, "", "body, query",
     R"re((?i)\b)re" + spread("data", schemeSplit() + "*") + R"re((?:)re" + schemeSplit() +
     R"re(|\s)*:[\s\x00]*(?:text/html|application/xhtml[+ ]xml))re",
     "A data: URL carrying an HTML or XHTML document, which a browser renders (with its scripts) in place."},
    // 9
    {"kavren.lfi.path_traversal", "LFI-Traversal", "lfi", 8, "", "url, query, body",
     R"re((?i)(?:\.\.[/\\]){2,})re",
     "Two or more parent-directory steps in a row, reaching outside the served tree."},
    // 10
    {"kavren.lfi.etc_passwd", "LFI-Passwd", "lfi", 9, "", "url, query, body",
     R"re((?i)(?:^|[/\\])etc[/\\]+(?:\.[/\\]+)*(?:passwd|shadow|hosts))re",
     "The Unix account, password and host files, the first files a file-inclusion probe asks for (with "
     "doubled slashes, backslashes or ./ steps between)."},
    // 11: "&" also separates query and form pairs, so after "&" a command word that is followed by "=",
    // "&" or "[" is a parameter name ("page=2&cmd=view"), not a command.
    {"kavren.rce.command_injection", "RCE-Command", "rce", 10, "", "body, query",
     R"re((?i)(?:(?:;|\|\|)\s*(?:bash|sh|cmd|powershell|wget|curl|nc|python|perl|ruby)\b|&\s*(?:bash|sh|cmd|)re"
     R"re(powershell|wget|curl|nc|python|perl|ruby)(?:$|[^\w=&\[])))re",
     "A command separator (semicolon, double bar or ampersand) followed by a shell, a downloader or a script "
     "interpreter: a second command appended to one the application runs."},
    // 12: a code span of markdown ("the `id` field", "`config.yaml`", fenced blocks) is not a substitution: the
    // text between the backticks must be a command, and a span that follows white space or an opening bracket,
    // emphasis or a quote mark of markdown is left to prose.
    {"kavren.rce.backtick_exec", "RCE-Backtick", "rce", 9, "", "body, query",
     R"re((?:^|[^\s`(\[*_~>])`\s*)re" + shCommand() + R"re(\b[^`\n]*`(?:$|[^`]))re",
     "A command between two backticks, the shell's command substitution: a known command name (with its "
     "path and arguments) as the whole text between them."},
    // 13
    {"kavren.rce.subshell_exec", "RCE-Subshell", "rce", 9, "", "body, query",
     R"re(\$\(\s*)re" + shCommand() + R"re(\b[^)]*\))re",
     "$( ... ) around a command, the shell's command substitution (not a script's $(selector) call)."},
    // 14
    {"kavren.ssrf.internal_services", "SSRF-Internal", "ssrf", 8, "", "body, query, headers",
     R"re((?i)(?:\blocalhost\b|\bip6-localhost\b|\b127\.0\.0\.1\b|)re"
     R"re((?:^|[^\w.])0*127\.0*\d{1,3}\.0*\d{1,3}(?:\.0*\d{1,3})?\b|(?://|@)0*127\.0*\d{1,3}\b|)re"
     R"re((?:^|[^\d.])0\.0\.0\.0(?:$|[^\d.])|//(?:[^/@?#\s]*@)?0+(?::\d+)?(?:$|[/?#])|)re"
     R"re(\b169\.254\.169\.254\b|\b10(?:\.\d{1,3}){3}\b|\b172\.(?:1[6-9]|2\d|3[01])(?:\.\d{1,3}){2}\b|)re"
     R"re(\b192\.168(?:\.\d{1,3}){2}\b|(?:^|[^0-9a-f:])\[?::1\]?(?:$|[^0-9a-f:])|\[(?:0{0,4}:){2,7}0{0,3}1\]|\[::\]|)re"
     R"re(\[(?:0{0,4}:){1,6}(?:ffff:)?(?:0*127\.|7f[0-9a-f]{2}:)|::ffff:(?:127\.0\.0\.1|7f00:0*1)\b|)re"
     R"re(\b(?:2130706433|2852039166)\b|\bmetadata\.google\.internal\b|\b(?:localtest|lvh|vcap)\.me\b))re",
     "A URL-bearing parameter, header or JSON field naming a loopback (all of 127/8, its short and padded "
     "forms, ::1 plain, bracketed, expanded and IPv4-mapped), unspecified (0.0.0.0, 0, [::]), private or "
     "link-local address, the cloud metadata service or a name that resolves to loopback: a request the "
     "server would make to itself or its network."},
    // 15
    {"kavren.ssrf.cloud_metadata", "SSRF-Cloud", "ssrf", 9, "", "body, query, headers",
     R"re((?i)(?:169\.254\.169\.254|/latest/meta-data))re",
     "The cloud instance metadata address or path, where instance credentials are served."},
    // 16
    {"kavren.scanner.paths", "Scanner-Paths", "scanner", 6, "", "url, query",
     R"re((?i)(?:)re" + segStart() + R"re(\.env(?:[._-])re" + backupSuffix() + R"re(|~)*)re" + fileEnd() +
     R"re(|)re" + segStart() + R"re(\.(?:git|svn|hg|bzr))re" + dirEnd() +
     R"re(|)re" + segStart() + R"re((?:\.git-credentials|CVS/(?:Entries|Root|Repository)|\.DS_Store))re" + fileEnd() +
     R"re(|)re" + segStart() + R"re(\.(?:idea|vscode)/|)re" + segStart() + R"re(\.?[\w.-]+\.sw[op])re" + fileEnd() +
     R"re(|)re" + segStart() + R"re([\w.-]*\.(?:php|inc|ini|conf|config|cfg|cnf|ya?ml|json|xml|sql|properties|toml))re"
     R"re((?:~|[._-])re" + backupSuffix() + R"re()+)re" + fileEnd() +
     R"re(|)re" + segStart() + R"re((?:wp-config|wp-login|xmlrpc|adminer|install|phpinfo|php_info|info|test)\.php)re"
     + fileEnd() + R"re(|)re" + segStart() + R"re((?:wp-admin|phpmyadmin[\w.-]*|phpinfo|server-status))re" + dirEnd() +
     R"re(|^/administrator)re" + dirEnd() + R"re(|^/(?:readme|changelog|license|version)\.(?:txt|html|md)$|)re"
     R"re(/wp-content/plugins/[^/]+/readme\.txt)re" + fileEnd() + R"re())re",
     "Paths that scanners probe for, as whole path segments and exact file names: environment files and their "
     "backups, version-control and editor files, configuration backups, CMS admin and login pages, readme "
     "and version files, phpinfo and test pages, server status and installers."},
    // 17: only the User-Agent text; the general header list would also put Referer and Accept under these
    // names ("hydrangea" holds "hydra", "burpees" holds "burp").
    {"kavren.scanner.user_agent", "Scanner-UserAgent", "scanner", 7, "", "headers",
     R"re((?is)^User-Agent: .*(?:nmap|nikto|sqlmap|dirbuster|gobuster|wuzz|masscan|zgrab|wpscan|nuclei|acunetix|)re"
     R"re(nessus|netsparker|openvas|w3af|zaproxy|owasp[ -]zap|burp(?:suite)?|hydra|arachni|skipfish|feroxbuster|)re"
     R"re(dirsearch|dirb|ffuf|joomscan|droopescan|whatweb|plecost|wfuzz|nessus-))re",
     "A User-Agent naming a vulnerability scanner, fuzzer or brute-forcer."},
    // 18
    {"kavren.recon.paths", "Recon-Paths", "recon", 5, "", "url, query",
     R"re((?i)(?:/server-status|/server-info|/debug/pprof|/actuator/health))re",
     "Server status, profiling and health endpoints that reveal the software and its internals."},
    // 19
    {"kavren.disclosure.sensitive_files", "Disclosure-Files", "disclosure", 9, "", "url, query, body",
     R"re((?i)(?:/etc/+(?:passwd|shadow|hosts)|\b(?:win|boot)\.ini\b|)re" + segStart() + R"re(\.env)re" + fileEnd() +
     R"re(|\.git/+config\b|\bweb\.config\b))re",
     "Files whose content discloses accounts, secrets or configuration: Unix account files, Windows ini files, "
     "environment files, repository and IIS configuration."},
    // 20
    {"kavren.auth.bypass", "Auth-Bypass", "auth", 8, "", "body, query",
     R"re((?i)admin['"]\)*)re" + sqlSep() + R"re(*(?:--|#|/\*|;|or\b|\|\|))re",
     "A login name admin closed by a quote and followed by a comment or OR: a login query made to skip the "
     "password check."},
    // 21: only the User-Agent text, for the reason of row 17 ("forgot/password" in a Referer holds "got/").
    {"kavren.bot.user_agent", "Bot-UserAgent", "bot", 4, "", "headers",
     R"re((?is)^User-Agent: .*(?:python-requests|go-http-client|curl/|wget|scrapy|headlesschrome|puppeteer|java/|)re"
     R"re(libwww-perl|python-urllib|okhttp|apache-httpclient|httpclient|axios/|got/|node-fetch|undici|aiohttp|)re"
     R"re(httpx|mechanize|lwp:))re",
     "A User-Agent of an HTTP library or browser-automation tool rather than a browser."},
    // 22: a binary body (gRPC frames, octet streams) carries NUL bytes by nature; see ruleSkipsBinaryBodies.
    {"kavren.protocol.null_byte", "Protocol-NullByte", "protocol", 6, "", "body, query, headers",
     R"re(\x00)re",
     "A NUL character, which ends a string early in C-based parsers and file APIs."},
    // 23
    {"kavren.anomaly.crlf", "Anomaly-CRLF", "anomaly", 7, "", "body, query, headers",
     R"re((?:\r?\n)(?:[a-zA-Z0-9-]+)\s*:)re",
     "A line break followed by a header-like name and a colon: header injection or response splitting."},
    // 24
    {"kavren.auth.jwt_alg_none", "Auth-JWT-AlgNone", "auth", 9, "", "headers, body, query",
     R"re(eyJhbGciOiJub25lIn0)re",
     "A JWT whose header declares alg none, an unsigned token that lax verifiers accept."},
    // 25
    {"kavren.auth.null_bearer", "Auth-NullBearer", "auth", 7, "", "headers, body, query",
     R"re((?i)\bbearer\s+(?:(?:null|undefined|none|empty|test|admin|root|bearer|0|nil|false|true)(?:$|)re"
     R"re([^\w.~+/= -])|\$\{))re",
     "A bearer token that is a placeholder word or a template expression instead of a credential."},
    // 26
    {"kavren.smuggling.transfer_encoding_obfuscation", "Smuggle-TE-Obfuscation", "smuggling", 8, "", "headers",
     R"re((?i)\b(?:identity[\s,]+chunked|chunked[\s,]+identity|gzip[\s,]+chunked|chunked[\s,]+gzip|)re"
     R"re(deflate[\s,]+chunked|chunked[\s,]+deflate)\b)re",
     "chunked paired with another coding, which front and back servers may resolve differently."},
    // 27
    {"kavren.smuggling.nested_request", "Smuggle-NestedRequest", "smuggling", 9, "", "body",
     R"re((?i)\r\n(?:GET|POST|PUT|DELETE|HEAD|OPTIONS|PATCH)[ \t]+\S+[ \t]+HTTP/\d)re",
     "A request line inside a body, waiting to be read as a second request."},
    // 28
    {"kavren.smuggling.negative_content_length", "Smuggle-NegCL", "smuggling", 8, "", "headers, body",
     R"re((?i)content-length\s*:\s*-\s*\d)re",
     "A negative Content-Length."},
    // 29
    {"kavren.rce.log4shell", "RCE-Log4Shell", "rce", 10, "", "body, query, headers",
     R"re(\$\{\s*(?:jndi|lower|upper):)re",
     "A lookup expression (${jndi:, or ${lower: and ${upper: that hide one) that a vulnerable logging "
     "library resolves, loading code from a remote directory."},
    // 30
    {"kavren.rce.spring4shell", "RCE-Spring4Shell", "rce", 10, "", "body, query",
     R"re(class\.module\.classLoader\.DefaultAssertionStatus)re",
     "Data binding into the class loader through class.module, the probe of the Spring4Shell exploit."},
    // 31
    {"kavren.sqli.time_based", "SQLi-TimeBased", "sqli", 9, "", "body, query",
     R"re((?i)(?:\bsleep(?:/\*.*?\*/)*\(|\bsleep\s*\(\s*\d+(?:\.\d+)?\s*\)|\bbenchmark(?:/\*.*?\*/)*\(|\bwaitfor)re" +
     sqlSep() + R"re(+(?:delay|time)\b|\bpg_sleep)re" + sqlSep() + R"re(*\(|\bdbms_(?:pipe\.receive_message|)re"
     R"re(lock\.sleep|session\.sleep)\b|\brandomblob)re" + sqlSep() + R"re(*\()re" + sqlSep() + R"re(*\d{6}|)re"
     R"re(\bgenerate_series)re" + sqlSep() + R"re(*\([^)]*?\d{6}|\brepeat)re" + sqlSep() +
     R"re(*\(.{0,200}?,)re" + sqlSep() + R"re(*\d{7,})re" + sqlSep() + R"re(*\)|\bcount)re" + sqlSep() +
     R"re(*\()re" + sqlSep() + R"re(*\*)re" + sqlSep() + R"re(*\))re" + sqlSep() + R"re(*from)re" + sqlSep() +
     R"re(+[\w$.:]+(?:)re" + sqlSep() + R"re(+as)re" + sqlSep() + R"re(+\w+)?)re" + sqlSep() + R"re(*,))re",
     "Database delay functions, and the heavy queries that stand in for them (a random blob, series or "
     "repeat of millions, a count over a cross join), used to read data blind from response times."},
    // 32
    {"kavren.sqli.nosql_operator", "SQLi-NoSQL", "sqli", 9, "", "body, query",
     R"re((?i)(?:\[\s*\$(?:where|ne|regex|gt|lt|exists|or|and|in|nin|elemmatch|size|type)\s*\]|["']\$(?:where|ne|)re"
     R"re(regex|gt|lt|exists|or|and|in|nin|elemmatch|size|type|eq)["']\s*:|[{,]\s*\$(?:where|ne|regex|gt|lt|exists|)re"
     R"re(or|and|in|nin|elemmatch|size|type)\s*:))re",
     "MongoDB query operators in a parameter name (user[$ne]=) or as object keys, turning a value into a "
     "condition."},
    // 33
    {"kavren.sqli.function_calls", "SQLi-FunctionCalls", "sqli", 7, "", "body, query",
     R"re((?i)(?:@@[a-z_][\w.]*|\b(?:version|database|user|current_user|system_user|session_user|schema|)re"
     R"re(connection_id))re" + sqlSep() + R"re(*\()re" + sqlSep() + R"re(*\)|\b(?:extractvalue|updatexml|)re"
     R"re(gtid_subset|gtid_subtract|json_keys|make_set|elt|iif|xmltype|load_file|raise_error|sys_context|)re"
     R"re(pg_read_file|pg_ls_dir|lo_import|dblink_connect|db_name|suser_sname|is_srvrolemember|has_dbaccess))re" +
     sqlSep() + R"re(*\(|\b(?:utl_(?:inaddr|http|file|smtp|tcp)|ctxsys|sys\.dbms_\w+|dbms_\w+|owa_util)\.\w|)re"
     R"re(\bexp)re" + sqlSep() + R"re(*\()re" + sqlSep() + R"re(*~|\bcast)re" + sqlSep() + R"re(*\(.{0,200}?)re" +
     sqlSep() + R"re(as)re" + sqlSep() + R"re(+(?:int|integer|numeric|decimal|char|varchar|nvarchar|text|signed|)re"
     R"re(unsigned|bigint)\b|\bconvert)re" + sqlSep() + R"re(*\()re" + sqlSep() + R"re(*(?:int|integer|varchar|)re"
     R"re(nvarchar|char)\b)re" + sqlSep() + R"re(*,|\b(?:char|chr|nchar))re" + sqlSep() + R"re(*\()re" + sqlSep() +
     R"re(*\d+)re" + sqlSep() + R"re(*[),]|(?:^|[^\w.$])concat(?:_ws)?)re" + sqlSep() + R"re(*\()re" + sqlSep() +
     R"re(*(?:'|"|0x|char\b|chr\b|\(|@@|select\b)|\bcase)re" + sqlSep() + R"re(+(?:when)re" + sqlSep() +
     R"re(*\(*)re" + sqlSep() + R"re(*[\w'"@$.]+)re" + sqlSep() + R"re(*(?:=|<>|!=|<=?|>=?|like\b|is\b)|[\w'"@$.]+)re" +
     sqlSep() + R"re(+when\b)|\()re" + sqlSep() + R"re(*select)re" + sqlSep() + R"re(*)re" + sqlValueStart() +
     R"re(|\b(?:xp_cmdshell|xp_regread|xp_regwrite|xp_dirtree|xp_fileexist|xp_servicecontrol|sp_executesql|)re"
     R"re(sp_oacreate|sp_oamethod|sp_addlogin|sp_addsrvrolemember|sp_password|sp_configure|sp_makewebtask)\b|)re"
     R"re(\bprocedure)re" + sqlSep() + R"re(+analyse)re" + sqlSep() + R"re(*\())re",
     "Server variables (@@version) and the functions injected SQL calls: those that name the database, its "
     "version or its user; the conditional, string-building, casting and error-raising ones that blind and "
     "error-based injection lean on (IF-like ELT, IIF, MAKE_SET and CASE WHEN, CONCAT, CHAR, CAST, "
     "CONVERT, EXTRACTVALUE, UPDATEXML, EXP(~, the Oracle network and utility packages); a subquery in "
     "place of a value; and the stored procedures that run commands or change logins."},
    // 34
    {"kavren.sqli.information_schema", "SQLi-InformationSchema", "sqli", 8, "", "body, query",
     R"re((?i)(?:\b(?:information_schema|pg_catalog|pg_tables|pg_user|pg_shadow|pg_database|sysobjects|syscolumns|)re"
     R"re(sysusers|sysdatabases|sysprocesses|all_tables|user_tables|all_users|all_tab_columns|user_tab_columns|)re"
     R"re(dba_users|tabcolumns|sqlite_master|sqlite_schema|msysobjects|msysaccessobjects)\b|\bsysibm\.\w|)re"
     R"re(\bsysmaster:\w|\brdb\$\w|\bmaster\.\.sys\w|\bmysql\.(?:user|db)\b|\bv\$(?:version|instance|database)\b|)re"
     R"re(\bsys\.(?:objects|tables|columns|databases|sql_logins|server_principals|sysobjects)\b|[)'"\d])re" + sqlSep() +
     R"re(*from)re" + sqlSep() + R"re(+dual\b))re",
     "Database catalogue names of the common engines (information_schema, pg_catalog, sqlite_master, "
     "sysibm, sysmaster, rdb$, master..sys, mysql.user, v$version, sys.objects ...) and Oracle's DUAL "
     "after a value, read to list tables and columns or to make a query whole."},
    // 35
    {"kavren.xss.svg", "XSS-SVG", "xss", 8, "", "body, query",
     R"re((?i)<svg\b[\s\S]*?\bon(?:begin|end|repeat|focusin|focusout|resize|unload|zoom)\s*=)re",
     "An svg element with an SVG or animation event handler."},
    // 36
    {"kavren.xss.html5", "XSS-HTML5", "xss", 8, "", "body, query",
     R"re((?i)<(?:marquee|input|video|audio|details|embed|portal)\b[^>]*\bon(?:start|finish|bounce|play|pause|)re"
     R"re(ended|canplay|loadstart|progress|timeupdate|volumechange)\s*=)re",
     "HTML5 elements (marquee, input, video, audio, details, embed, portal) with a media or marquee event "
     "handler."},
    // 37
    {"kavren.xss.css_expression", "XSS-CSS-Expression", "xss", 7, "", "body, query",
     R"re((?i)(?::\s*expression\s*\(|-moz-binding\s*:|\bbehavior\s*:\s*url\s*\())re",
     "CSS constructs that run script in old browsers: expression(), -moz-binding and behavior: url()."},
    // 38
    {"kavren.ssti.jinja2", "SSTI-Jinja2", "ssti", 9, "", "body, query",
     R"re(\{\{[^}]*?(?:self|request|config|class|globals|__init__|__import__|__class__|__subclasses__|__bases__|)re"
     R"re(__mro__|__globals__|__builtins__|\.[a-z_]+\s*\()|\{%[\s\S]*?(?:\bimport\b|\binclude\b|\bset\b|\bfor\b|)re"
     R"re(\bif\b|\bendfor\b|\bendif\b))re",
     "Jinja2 expressions reaching the template's objects or calling methods, and Jinja2 statements."},
    // 39
    {"kavren.ssti.freemarker", "SSTI-Freemarker", "ssti", 9, "", "body, query",
     R"re((?i)(?:[$#]\{\s*\.(?:version|data_model|globals|vars|main|namespace|locals|now|lang|locale|template_name|)re"
     R"re(current_template_name|main_template_name|output_encoding|error)\b|)re"
     R"re(freemarker\.template\.utility\.(?:Execute|ObjectConstructor|JythonRuntime)\b|\?new\s*\(|<#(?:assign|set|)re"
     R"re(import)\b[^>]*?\bvalue\s*=))re",
     "FreeMarker special variables and the utility classes that run commands, and assign, set or import "
     "directives with a value."},
    // 40
    {"kavren.xxe.entity", "XXE-Entity", "xxe", 9, "", "body, query",
     R"re((?i)<!ENTITY\b[^>]*\b(?:SYSTEM|PUBLIC)\b)re",
     "An XML external entity declaration, which makes the parser read a file or URL."},
    // 41
    {"kavren.xxe.file", "XXE-File", "xxe", 8, "", "body, query",
     R"re((?i)\b(?:file|php|expect|phar|data|glob|zip|rar|ogg)://[^\s"'<>])re",
     "A local-file or PHP stream URL with a target, as external entities and includes load them."},
    // 42
    {"kavren.deserialize.java", "Deserialize-Java", "deserialization", 9, "", "body, query",
     R"re((?i)(?:(?:^|[^a-z0-9+/])(?-i:rO0AB)|(?:^|[^0-9a-f])aced0005|\b(?:InvokerTransformer|ChainedTransformer|)re"
     R"re(ConstantTransformer|InstantiateTransformer|InstantiateFactory|TemplatesImpl|JdbcRowSetImpl|)re"
     R"re(BadAttributeValueExpException|AnnotationInvocationHandler|ConvertedClosure|MethodClosure|ysoserial)\b|)re"
     R"re(\bcommons\.collections\d*\.functors\b|\bcom\.sun\.org\.apache\.xalan\.internal\.xsltc\b))re",
     "A serialised Java object stream (its magic in base64 or hex) or the name of a class used in "
     "deserialisation gadget chains."},
    // 43
    {"kavren.deserialize.php", "Deserialize-PHP", "deserialization", 8, "", "body, query",
     R"re((?i)(?:\b[oc]:\d+:"[a-z_\\][\w\\]*":\d+:\{|\ba:\d+:\{\s*(?:[is]:\d+[:;]|\})|)re"
     R"re(\bunserialize\s*\(\s*(?:\$_(?:get|post|request|cookie|server|files)\b|(?:base64_decode|gzinflate|)re"
     R"re(gzuncompress|gzdecode|str_rot13|urldecode|rawurldecode|hex2bin|file_get_contents)\s*\()))re",
     "A serialised PHP object or array, or unserialize() applied to request input or a decoder."},
    // 44
    {"kavren.webshell.php", "Webshell-PHP", "webshell", 9, "", "body, query",
     // PHP takes a comment wherever it takes white space (eval/**/( ...), so the gaps take both.
     R"re((?i)(?:\beval(?:\s|/\*[^*]*\*/)*\((?:\s|/\*[^*]*\*/)*(?:\$_(?:get|post|request|cookie|server|files)\b|)re"
     R"re((?:base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|urldecode|rawurldecode|hex2bin|stripslashes))re"
     R"re((?:\s|/\*[^*]*\*/)*\()|\bassert(?:\s|/\*[^*]*\*/)*\(|\bcreate_function(?:\s|/\*[^*]*\*/)*\(|)re"
     R"re(\bpreg_replace(?:\s|/\*[^*]*\*/)*\((?:\s|/\*[^*]*\*/)*['"][^'"]*/[a-z]*e[a-z]*['"]|)re"
     R"re(\b(?:system|exec|passthru|shell_exec|popen|proc_open)(?:\s|/\*[^*]*\*/)*\((?:\s|/\*[^*]*\*/)*)re"
     R"re((?:['"`$]|base64_decode|str_rot13|hex2bin)))re",
     "PHP code that evaluates request input or decoded text, or calls the functions that run commands."},
    // 45
    {"kavren.lfi.php_wrappers", "LFI-PHP-Wrappers", "lfi", 8, "", "body, query",
     R"re((?i)\b(?:php|phar|data|expect|zip|glob|rar|ogg)://[^\s'"<>]*?(?:filter|input|stdin|stdout|stderr|memory|)re"
     R"re(output|temp|resource))re",
     "PHP stream wrappers that read request input, process streams or filtered files."},
    // 46: a data: target counts when it is a document that runs script; data:image/png of an inline picture in
    // a body is none, and browsers no longer open data: URLs as pages anyway.
    {"kavren.openredirect.scheme", "OpenRedirect", "openredirect", 6, "", "body, query, headers",
     R"re((?i)(?:\b(?:javascript|vbscript)\s*:\s*\S|\bdata:\s*(?:text/html|application/xhtml[+ ]xml)\b|)re"
     R"re(\bfile:/))re",
     "A redirect target with a script scheme, a data: URL holding an HTML document, or a file: URL."},
    // 47
    {"kavren.smuggling.multiple_content_length", "Smuggle-MultipleCL", "smuggling", 8, "", "headers",
     R"re(\b\d+\s*,\s*\d+\b)re",
     "Two numbers in one length-bearing header, which two servers may read differently."},
    // 48
    {"kavren.ssti.smarty", "SSTI-Smarty", "ssti", 9, "", "body, query",
     R"re((?i)(?:\{\s*/?(?:system|php|include|extends)\b|\{\s*\$smarty\.[a-z_]+|\bSmarty_Internal_\w+))re",
     "Smarty tags that run code or load templates, and Smarty internals and version probes."},
    // 49
    {"kavren.ssti.twig", "SSTI-Twig", "ssti", 9, "", "body, query",
     R"re((?i)(?:\b_self\.env\b|registerUndefinedFilterCallback|\b_self\._twig\b|\bTwig\\Environment\b|)re"
     R"re(\{\{\s*source\s*(?:\}\}|\()|\{\{\s*_self\s*\}\}))re",
     "Twig internals that reach the environment or register callbacks, and the source and _self probes."},
    // 50
    {"kavren.ssti.velocity", "SSTI-Velocity", "ssti", 9, "", "body, query",
     R"re((?i)(?:#set\s*\(\s*\$\w+\s*=.*?(?:java\.lang\.|\.getClass\s*\(|\.forName\s*\()|\$class\.(?:inspect|)re"
     R"re(forName)\b|Runtime\.getRuntime\s*\(\s*\)\s*\.\s*exec\b|\bClass\.forName\s*\())re",
     "Velocity directives and tools that reach Java classes and run commands."},
    // 51
    {"kavren.ssti.mako", "SSTI-Mako", "ssti", 9, "", "body, query",
     R"re((?i)(?:\bmako\.(?:template|runtime|lookup)\b|<%!?\s*import\s+[\w.]+|<[%?]\s*inherit\s+file\s*=|)re"
     R"re(<page:extends\b|\$\{\s*self\.module\b))re",
     "Mako module blocks that import, inheritance tags and the module object."},
    // 52
    {"kavren.deserialize.python", "Deserialize-Python", "deserialization", 8, "", "body, query",
     R"re((?i)(?:\b(?:c?pickle|marshal)\.loads\s*\(|__reduce(?:_ex)?__|(?:^|[^a-z0-9+/])(?-i:gA(?:SV|)re"
     R"re(WV)[A-Za-z0-9+/]{2,3}AAAA|gA[JN][9j])|\byaml\.(?:unsafe_)?load(?:_all)?\s*\([^)]*\bloader\b))re",
     "Python object deserialisation: pickle and marshal loads, the reduce hooks, a pickle stream in base64 "
     "and yaml.load with a loader."},
    // 53
    {"kavren.deserialize.dotnet", "Deserialize-.NET", "deserialization", 8, "", "body, query",
     R"re((?i)(?:(?:^|[^a-z0-9+/])(?-i:AAEAAAD/////)|\bObjectDataProvider\b|\bTypeNameHandling\s*[=:.]|)re"
     R"re(\b(?:LosFormatter|ObjectStateFormatter|SoapFormatter|NetDataContractSerializer|)re"
     R"re(TextFormattingRunProperties|ActivitySurrogateSelector\w*)\b|\bBinaryFormatter\s*\(|)re"
     R"re(\bAssembly\.Load(?:From|File)?\s*\())re",
     ".NET deserialisation: a BinaryFormatter stream in base64, formatter and gadget class names, type-name "
     "handling and assembly loading."},
    // 54
    {"kavren.webshell.generic", "Webshell-Generic", "webshell", 8, "", "body, query",
     R"re((?i)(?:/dev/(?:tcp|udp)/|\bnc(?:at)?(?:\.exe)?\b[^\n|;&]*?\s-[a-z]*e\s*/|\bmkfifo\s+/|\bphp\s+-r\b|)re"
     R"re(\breverse[\s_-]?shell\b|\bbackdoor\b|\bbash\s+-i\s*>&|\b(?:c99|r57|c100|b374k|wso|weevely|p0wny|)re"
     R"re(alfa)(?:shell)?\.php\b|\b(?:weevely|b374k)\b))re",
     "Known web shell names and reverse-shell idioms."},
    // 55
    {"kavren.rce.php_functions", "RCE-PHP-Functions", "rce", 8, "", "body, query",
     R"re((?i)(?:\bpreg_replace_callback\s*\(|\b(?:array_map|array_filter|array_walk(?:_recursive)?|array_reduce|)re"
     R"re(usort|uasort|uksort|iterator_apply|register_shutdown_function|)re"
     R"re(register_tick_function)\s*\([^)]*?['"](?:system|exec|passthru|shell_exec|popen|proc_open|assert|)re"
     R"re(pcntl_exec)['"]|\bcall_user_func(?:_array)?\s*\(|\bReflectionFunction\s*\(|\bpcntl_exec\s*\())re",
     "PHP callbacks that run a function named by data: callback-taking array and sort functions given a "
     "command function, call_user_func, reflection and pcntl_exec."},
    // 56
    {"kavren.lfi.windows", "LFI-Windows", "lfi", 7, "", "body, query",
     R"re((?i)(?:\b[a-z]:[\\/]+(?:windows|winnt|inetpub|boot\.ini|win\.ini)\b|\bsystem32\b|%(?:windir|systemroot)%|)re"
     R"re((?:^|[\s"'=(,])\\\\[\w.$-]+\\[\w.$-]+|\.\.\\))re",
     "Windows system paths, their environment variables, UNC paths and backslash traversal."},
    // 57
    {"kavren.ldap.injection", "LDAP-Injection", "sqli", 7, "", "body, query",
     R"re((?i)(?:\*\)\s*\(\s*[|&!]|\*\)\s*\(\s*[a-z][\w-]*\s*[~<>]?=|\badmin\*\)\s*\(|\bobjectclass\s*=\s*\*|)re"
     R"re(\)\s*\(\s*\|\s*\(\s*[a-z][\w-]*\s*[~<>]?=|\(\s*[|&!]\s*\(\s*[a-z][\w;.-]*\s*[~<>]?=\s*\*))re",
     "Input that closes an LDAP filter and opens another (*)(uid=, *)(|, admin*)() or matches every entry "
     "(objectClass=*, (|(mail=*)))."},
    // 58
    {"kavren.xpath.injection", "XPath-Injection", "sqli", 6, "", "body, query",
     R"re((?i)(?:\b(?:count|string-length|name|local-name|string|normalize-space|sum)\s*\(\s*/|)re"
     R"re(\bcontains\s*\(\s*//[^)]*\[|\bsubstring-(?:after|before)\s*\(|//user\s*\[\s*@?name\s*=|)re"
     R"re(\b(?:child|descendant(?:-or-self)?|ancestor(?:-or-self)?|following(?:-sibling)?|preceding(?:-sibling)?|)re"
     R"re(parent|self|attribute)::(?:node\s*\(\s*\)|text\s*\(\s*\)|\*)|['"])re" + sqlSep() + R"re(*\)*)re" + sqlSep() +
     R"re(*(?:or|and|xor|\|\||&&))re" + sqlSep() + R"re(*(?:not\b)re" + sqlSep() + R"re(*)?\(*)re" + sqlSep() +
     R"re(*(?:'[^']*'|"[^"]*"|[\w.@$]+))re" + sqlSep() + R"re(*(?:=|<>|!=|<=?|>=?|\blike\b|\brlike\b|\bregexp\b|)re"
     R"re(\bis\b|\bbetween\b|\bin)re" + sqlSep() + R"re(*\()))re",
     "XPath probes (count(/, string-length(//, contains(//...[, substring-after(, //user[name=, location "
     "steps such as child::node()) and quoted tautologies: a quote that closes a literal, then OR or AND "
     "and a comparison, as XPath and SQL queries alike are turned true."},
    // 59
    {"kavren.rce.shellshock", "RCE-Shellshock", "rce", 10, "", "headers, body",
     R"re(\(\s*\)\s*\{[^}]*;\s*\}\s*;\s*(?:/(?:usr/)?s?bin/)?(?:bash|sh|echo|cat|id|wget|curl|ping|nc|ncat|)re"
     R"re(python\d?|perl|php|rm|ls|uname|whoami|sleep|env|printf|touch|chmod|export)\b)re",
     "A bash function definition followed by a command, which unpatched bash runs while importing the "
     "variable."},
    // 60
    {"kavren.rce.windows_cmd", "RCE-Windows-Cmd", "rce", 9, "", "body, query",
     R"re((?i)(?:\bcmd(?:\.exe)?\s+/[ck]\b|\bpowershell(?:\.exe)?\s[^\n]*?-(?:enc?|encodedcommand|w\s+hidden|)re"
     R"re(windowstyle\s+hidden|nop|noprofile|c|command)\b|\bmshta(?:\.exe)?\b|\bwscript\.shell\b|\bcscript\.exe\b|)re"
     R"re(\bregsvr32(?:\.exe)?\s+(?:/[snu]\s+)*/i:|\bbitsadmin(?:\.exe)?\s+/transfer\b|)re"
     R"re(\bNew-Object\s+(?:System\.)?Net\.WebClient\b|\bInvoke-Expression\b|\bIEX\s*\())re",
     "Windows command interpreters and script hosts started with the switches that download or run code."},
    // 61
    {"kavren.rce.python_eval", "RCE-Python-Eval", "rce", 9, "", "body, query",
     R"re((?i)(?:__import__\s*\(\s*['"](?:os|subprocess|popen2|commands|pty)['"]|\bcompile\s*\(.*?,\s*['"]exec['"]|)re"
     R"re(\bsubprocess\.(?:call|run|popen|check_output|check_call)\s*\(.*?\bshell\s*=\s*true\b))re",
     "Python code that imports process modules, compiles code for exec or starts a shell."},
    // 62
    {"kavren.lfi.php_filter_chain", "LFI-PHP-Filter-Chain", "lfi", 8, "", "body, query",
     R"re((?i)php://filter/\S*?(?:read=|write=|resource=|convert\.(?:base64|quoted-printable|iconv)\S*?=))re",
     "php://filter with its filter chain, used to read source files encoded or to build content byte by "
     "byte."},
    // 63
    {"kavren.ssti.ognl", "SSTI-OGNL", "ssti", 9, "", "body, query",
     R"re((?i)(?:[%$]\{[\s\S]*?(?:java\.lang\.(?:Runtime|ProcessBuilder|Process|Class)\b|@java\.|)re"
     R"re(Runtime\.getRuntime\s*\(|new\s+(?:java\.lang\.)?ProcessBuilder\b)|\bxwork2\.ognl\.Ognl\w*))re",
     "OGNL expressions that reach Java runtime classes, and the OGNL utilities of the xwork2 library."},
    // 64
    {"kavren.ssti.el", "SSTI-EL", "ssti", 8, "", "body, query",
     R"re((?i)(?:[$#]\{\s*T\s*\(\s*java\.|\$\{\s*(?:applicationScope|facesContext|requestScope|sessionScope)\b|)re"
     R"re(\$\{\s*param\.\w|#\{[^}]*?(?:Runtime|applicationScope|facesContext|requestScope|sessionScope|)re"
     R"re(pageContext)\b))re",
     "Expression Language that reaches Java types or the container's scope objects."},
    // 65
    {"kavren.deserialize.php_object", "Deserialize-PHP-Object", "deserialization", 9, "", "body, query",
     R"re((?i)(?:\bO:\d+:"[^"]+":\d+:\{(?:[^}]*?__(?:destruct|wakeup|tostring|call|callstatic|get|set|invoke|)re"
     R"re(unserialize|construct)\b|\s*(?:s:\d+:"|i:\d+;))|\bC:\d+:"[^"]+":\d+:\{))re",
     "Serialised PHP objects with magic methods or properties, or custom-serialised objects."},
    // 66
    {"kavren.deserialize.prototype_pollution", "Deserialize-Prototype-Pollution", "deserialization", 9, "",
     "body, query",
     R"re((?i)(?:["']__proto__["']\s*:|__proto__(?:\s*\.\s*\w+|\s*\[[^\]]*\])*\s*=(?:[^=]|$)|)re"
     R"re(["']constructor["']\s*:\s*\{\s*["']prototype["']\s*:|["']constructor\.prototype\b|)re"
     R"re(constructor\s*\.\s*prototype(?:\s*\.\s*\w+|\s*\[[^\]]*\])*\s*=(?:[^=]|$)|\b(?:merge|extend|)re"
     R"re(assign)\w*\s*\([^)]*__proto__))re",
     "JavaScript prototype pollution: __proto__ or constructor.prototype as keys or assignment targets, and "
     "merge-like calls carrying __proto__."},
    // 67
    {"kavren.auth.jwt_kid_injection", "Auth-JWT-Kid-Injection", "auth", 9, "", "headers, body, query",
     R"re((?i)\bkid["']?\s*[:=]\s*(?:["']?/(?:dev|etc|proc|tmp|var)/|["']?[^"},&]*?(?:\.\.[/\\]|\x00|)re"
     R"re(\bunion)re" + sqlSep() + R"re(+(?:all)re" + sqlSep() + R"re(+)?select\b|)re"
     R"re(\b(?:select|insert|update|delete|drop|exec)(?:)re" + sqlSep() + R"re(|\()|')re" + sqlSep() + R"re(*\)*)re"
     + sqlSep() + R"re(*(?:or|and|\|\|)\b)))re",
     "A JWT key id carrying path traversal or an absolute system path, a NUL, or SQL, aimed at the key "
     "lookup; in a token's header as sent (base64url, which the decoding appends decoded) or as JSON."},
    // 68
    {"kavren.auth.jwt_jku_x5u", "Auth-JWT-JKU-X5U", "auth", 8, "", "headers, body, query",
     R"re((?i)(?:["'](?:jku|x5u|x5c)["']\s*:\s*\[?\s*["']\s*(?:https?|data|file|ftp):|["']jwk["']\s*:\s*\{|)re"
     R"re(\b(?:jku|x5u)=\s*(?:https?|data|file):|(?-i:ey[A-Za-z0-9_-]*?(?:Imp3ayI6e|Jqd2siOn|iandrIjp7|ImprdSI6I|)re"
     R"re(Jqa3UiOi|iamt1Ijoi|Ing1dSI6I|J4NXUiOi|ieDV1Ijoi))))re",
     "A JWT header that points the verifier at a key of the sender's choosing (jku, x5u, x5c URLs or an "
     "embedded jwk), in JSON or inside the base64url header."},
    // 69
    {"kavren.protocol.webdav", "Protocol-WebDAV", "protocol", 7, "", "method",
     R"re((?i)^(PROPFIND|PROPPATCH|MKCOL|COPY|MOVE|LOCK|UNLOCK|REPORT|VERSION-CONTROL|CHECKIN|CHECKOUT|UNCHECKOUT|)re"
     R"re(MKWORKSPACE|BASELINE-CONTROL|UPDATE|LABEL|MERGE)$)re",
     "A WebDAV or versioning method."},
    // 70
    {"kavren.ssti.nodejs", "SSTI-NodeJS", "ssti", 9, "", "body, query",
     R"re((?i)(?:<%=?\s*global\.process\b|\bmainModule\.require\b|\bchild_process\b|\bexecSync\b|)re"
     R"re(\{\{#with\b[\s\S]*?\bconstructor\b|\broot\.process\.mainModule\b))re",
     "Node.js template injection reaching the process object, require or child processes."},
    // 71: the idiom is a separator, then a command: "id" must stand as the whole word ("| ID |" of a markdown
    // table and "; id 42" of prose are neither), plain cat, curl, wget and bash need their argument. "&" also
    // separates query and form pairs, so after it a word followed by "=", "&" or "[" is a parameter (row 11).
    {"kavren.rce.obfuscated", "RCE-Obfuscated", "rce", 9, "", "body, query",
     R"re((?i)(?:\$\{IFS\}|\$IFS\b|\b(?:ba)?sh\s*<<<|(?:;|\|\|?|\n|&)\s*(?:\$\(|)re" + shSplitWord("cat") + "|" +
     shSplitWord("curl") + "|" + shSplitWord("wget") + "|" + shSplitWord("bash") +
     R"re(|/(?:usr/)?bin/(?:ba|da|z|k)?sh\b|nc(?:at)?\s+-[a-z]*e\b|)re" + shWord("whoami") +
     R"re((?:$|[^\w=&\[]))|(?:;|\|\|?|\n)\s*(?-i:)re" + shWord("id") + R"re()(?:\s*$|[;&|`)#\n\x00<>])|)re"
     R"re(&\s*(?-i:)re" + shWord("id") + R"re()(?:\s*$|[;|`)#\n\x00<>])|(?:;|\|\|?|&)\s*(?:)re"
     R"re(cat(?:\s|\$\{?IFS\}?)+[/~.$<-]|(?:wget|curl)(?:\s|\$\{?IFS\}?)+(?:-|[a-z]+://|\d|[\w-]+(?:\.[\w-]+)+)|)re"
     R"re(bash(?:\s*$|\s*[<;|&]|(?:\s|\$\{?IFS\}?)+[-/<]))))re",
     "Command injection dressed to pass filters: ${IFS} for spaces, quote-split command names, here-strings, "
     "and a separator (semicolon, bar, double bar, ampersand or line feed) followed by a command as a shell "
     "reads it: a substitution, a shell, nc -e, whoami, id as a whole word, or cat, wget, curl and bash with "
     "the path, URL or switch that makes them one."},
    // 72
    {"kavren.graphql.probe", "GraphQL-Probe-DoS", "anomaly", 6, "log", "body, query",
     R"re((?i)(?:__schema\s*\{|__type\s*\(|\b[a-zA-Z0-9_]+\s*:\s*[a-zA-Z0-9_]+\s*\(.*?\){5,}))re",
     "GraphQL introspection or deeply nested field calls."},
    // 73
    {"kavren.esi.injection", "ESI-Injection", "xss", 8, "", "body, query, headers",
     R"re((?i)<esi:(?:include|inline|vars|remove)\b)re",
     "Edge Side Include tags, which a caching layer would execute."},
    // 74
    {"kavren.auth.host_poisoning", "Host-Header-Poisoning", "auth", 7, "", "headers",
     R"re((?i)[^a-z0-9.-](?:\d{1,3}(?:\.\d{1,3}){3}(?:$|[^\d.])|169\.254\b|localhost\b|)re"
     R"re((?:[a-z0-9-]+\.)*(?:localtest|lvh|vcap)\.me\b))re",
     "A host-bearing header naming an IP address, the link-local range, localhost or a name that resolves to "
     "loopback, used to poison generated links and caches."},
    // 75: a whole number stands for an address only in the few forms an attacker writes (127.0.0.0/24, the
    // metadata address): ten-digit numbers of the whole 127/8 are also phone numbers and ids ("to=2145551234").
    {"kavren.ssrf.obfuscated_ip", "SSRF-Obfuscated-IP", "ssrf", 9, "", "body, query, headers",
     R"re((?i)(?:(?:^|[^\w.])(?:2130706(?:4(?:3[2-9]|[4-9]\d)|5\d\d|6(?:[0-7]\d|8[0-7]))|2852039166|)re"
     R"re(0x0*7f[0-9a-f]{6}|0x0*a9fea9fe|0+17700000[0-3][0-7][0-7]|0+25177524776)(?:$|[^\w.])|(?:^|[^\w.])(?:0x0*7f|0+177)(?:\.(?:0x[0-9a-f]+|\d+)){1,3}(?:$|[^\w.])|)re"
     R"re((?:^|[^\w.])(?:0x0*a9|0+251)\.(?:0x0*fe|0+376|254)(?:\.(?:0x[0-9a-f]+|\d+)){0,2}(?:$|[^\w.])|)re"
     R"re(\[::ffff:(?:127\.0\.0\.1|7f00:0*1|169\.254\.169\.254|a9fe:a9fe)\]))re",
     "Loopback and metadata addresses written in decimal, hexadecimal, octal or mixed dotted form, or in "
     "IPv4-mapped IPv6 form, to pass address filters."},
    // 76
    {"kavren.api.mass_assignment", "REST-Mass-Assignment", "anomaly", 7, "log", "body",
     // A privileged value quoted or not ("true" and "1" too: frameworks coerce strings to booleans).
     R"re((?i)["'](?:is_admin|is_superuser|user_role|account_type|permissions)["']\s*:\s*(?:)re"
     R"re(["']?(?:true|1|admin|superuser|root)\b["']?|\[\s*["']\*["']\s*\]|["']\*["']))re",
     "JSON keys that grant privileges set to a privileged value."},
    // 77
    {"kavren.protocol.path_traversal_bypass", "Path-Traversal-Bypass", "lfi", 8, "", "url, query",
     R"re((?i)(?:\.\.;/|/\.\./|\.%2e[/\\]|%2e\.[/\\]|%2e%2e[/\\]|\.\.%2f|\.\.%5c|[/\\]\.\.\\|//+\.\.|\.\.//+|)re"
     R"re(\.\.(?:%u(?:2215|2216|002f|005c|ff0f|ff3c|2044)|%c0%af|%c1%9c|%e0%80%af|)re"
     R"re([\x{2215}\x{2216}\x{ff0f}\x{ff3c}\x{2044}\x{fffd}])))re",
     "Traversal forms that slip past path normalisation: ..;/, a dot segment inside a path, encoded dots, "
     "doubled slashes, and .. before a slash in overlong UTF-8, IIS %u or look-alike Unicode form."},
    // 78
    {"kavren.deserialize.polymorphic_json", "Deserialize-Polymorphic-JSON", "deserialization", 9, "", "body, query",
     R"re((?i)["']@type["']\s*:\s*["']\s*[L\[]*(?:com\.sun\.(?:rowset\.JdbcRowSetImpl|org\.apache\.(?:xalan|bcel))|)re"
     R"re(org\.apache\.(?:commons\.(?:collections|configuration|dbcp|beanutils|proxy)|tomcat\.dbcp|xbean|ibatis|)re"
     R"re(shiro|ignite|log4j|xalan|batik|cxf|aries|hadoop|openjpa|wicket)|org\.springframework\.|org\.hibernate\.|)re"
     R"re(org\.codehaus\.groovy\.|ch\.qos\.logback\.|com\.mchange\.v2\.c3p0\.|com\.zaxxer\.hikari\.|oracle\.jdbc\.|)re"
     R"re(br\.com\.anteros\.|java\.lang\.(?:Runtime|ProcessBuilder|Class|Thread|AutoCloseable)\b|)re"
     R"re(java\.net\.(?:Inet[46]?Address|URL)\b|javax\.(?:naming|management|script|swing)\.|)re"
     R"re(com\.alibaba\.fastjson\.|bsh\.|jdk\.nashorn\.|sun\.rmi\.|java\.rmi\.))re",
     "A JSON @type naming a Java class usable as a deserialisation gadget."},
    // 79
    {"kavren.deserialize.yaml", "Deserialize-YAML", "deserialization", 9, "", "body, query",
     R"re((?i)(?:!!python/(?:object|module|apply|new)|!!ruby/object|!ruby/hash:|!!str\s+__import__))re",
     "YAML tags that construct arbitrary objects."},
    // 80
    {"kavren.deserialize.query_prototype_pollution", "Query-Prototype-Pollution", "deserialization", 8, "", "query",
     R"re((?i)(?:__proto__|constructor\s*(?:\[\s*["']?prototype["']?\s*\]|\.\s*prototype\b)))re",
     "Prototype pollution through nested query parameter names."},
    // 81
    {"kavren.xss.csti_framework", "CSTI-Framework-Template", "xss", 8, "", "body, query",
     R"re((?i)\{\{[^}]*?(?:constructor\.constructor|\$eval\b|_openBlock|\[\]\.class))re",
     "Client-side template expressions that escape the framework's sandbox."},
    // 82
    {"kavren.upload.dangerous_extension", "Upload-Dangerous-Extension", "webshell", 8, "", "body, headers",
     R"re((?i)filename\*?\s*=\s*["']?[^"';\r\n]*?\.(?:php|phtml|asp|aspx|jsp|jspx|exe|htaccess|)re"
     R"re(user\.ini)(?:\.[\w-]+)*(?:\x00|$|["';\s]))re",
     "An upload whose file name carries a server-executable or server-configuration extension, also when "
     "further extensions or a NUL follow."},
    // 83
    {"kavren.scanner.infra_devops", "Infra-DevOps-Probing", "scanner", 6, "", "url, query",
     R"re((?i)(?:^/api/v1/(?:namespaces|pods|configmaps|serviceaccounts|persistentvolumes|)re"
     R"re(persistentvolumeclaims|replicationcontrollers|componentstatuses))re" + dirEnd() +
     R"re(|^/apis/(?:(?:apps|batch|extensions|policy|autoscaling)/v\d+(?:alpha\d+|beta\d+)?/(?:namespaces|)re"
     R"re(deployments|daemonsets|statefulsets|replicasets|jobs|cronjobs|podsecuritypolicies|)re"
     R"re(horizontalpodautoscalers|poddisruptionbudgets)|[a-z0-9-]+(?:\.[a-z0-9-]+)*\.k8s\.io/v\d+)re"
     R"re((?:alpha\d+|beta\d+)?))re" + dirEnd() + R"re(|^/(?:runningpods|containerLogs))re" + dirEnd() +
     R"re(|^(?:/v1\.\d{2})?/(?:containers|images)/json)re" + fileEnd() +
     R"re(|^/v1\.\d{2}/(?:containers|images|info|version|_ping|exec|swarm|nodes|services|secrets|configs|)re"
     R"re(plugins|volumes|networks|system|build|events))re" + dirEnd() + R"re(|^/v2/_catalog)re" + fileEnd() +
     R"re(|)re" + segStart() + R"re((?:(?:docker-)?compose(?:[.-][\w-]+)*\.ya?ml|Dockerfile|Jenkinsfile|)re"
     R"re(\.kube/config|kubeconfig(?:\.ya?ml)?|terraform\.tfstate(?:\.backup)?))re" + fileEnd() + R"re())re",
     "Kubernetes, kubelet, container engine and registry API paths at the root of a path, and Compose, "
     "build, cluster and infrastructure state files by their exact names."},
    // 84
    {"kavren.protocol.method_abuse", "Protocol-Method-Abuse", "protocol", 7, "", "method",
     R"re(^(TRACE|CONNECT|DEBUG|PURGE|BAN)$)re",
     "Methods that echo requests, open tunnels, debug applications or purge caches."},
    // 85
    {"kavren.sqli.nosql_advanced", "NoSQL-Search-Script-Injection", "sqli", 9, "", "body, query",
     R"re((?i)(?:["']script["']\s*:\s*\{[^}]*?["'](?:source|inline)["']\s*:|\b(?:slaveof|)re"
     R"re(replicaof)\s+(?:no\s+one\b|[\w.-]+\s+\d+\b)|\bconfig\s+set\s+dir\b|\bdetach\s+delete\b))re",
     "Search-engine scripts, key-value store replication and configuration commands, and graph-query bulk "
     "deletes."},
    // 86
    {"kavren.xxe.parameter_entity", "XXE-Parameter-Entity", "xxe", 9, "", "body, query",
     R"re((?i)(?:<!ENTITY\s+%\s*[^\s>]+\s+(?:SYSTEM|PUBLIC)\b|<!DOCTYPE\s[^>\[]*\[[^\]]*?<!ENTITY\b))re",
     "External parameter entities and document type definitions that declare entities."},
    // 87
    {"kavren.anomaly.oast_callback", "OAST-Callback", "anomaly", 8, "", "body, query, headers",
     R"re((?i)\b(?:[a-z0-9-]+\.)+(?:interact\.sh|oast\.(?:pro|live|site|online|fun|me)|dnslog\.cn|ceye\.io|)re"
     R"re(bxss\.me)\b)re",
     "Host names under out-of-band interaction testing domains, planted to see whether the server calls out."},
    // 88
    {"kavren.auth.jwt_alg_confusion", "JWT-AlgConfusion", "auth", 8, "", "headers, body, query",
     R"re(ey[A-Za-z0-9_-]*?(?:ImFsZyI6IkhTMjU2I|JhbGciOiJIUzI1Ni|iYWxnIjoiSFMyNTYi|ImFsZyI6IkhTMzg0I|)re"
     R"re(JhbGciOiJIUzM4NC|iYWxnIjoiSFMzODQi|ImFsZyI6IkhTNTEyI|JhbGciOiJIUzUxMi|iYWxnIjoiSFM1MTIi))re",
     "A JWT header declaring an HMAC algorithm, the form of a token re-signed with a public key used as the "
     "HMAC secret."},
    // 89
    {"kavren.rce.php_cgi_arg_injection", "PHP-CGI-Arg-Injection", "rce", 9, "", "url, query, body",
     R"re((?i)-d[+\s]+(?:allow_url_include|auto_prepend_file|open_basedir|safe_mode|disable_functions))re",
     "PHP-CGI command-line options passed through the query string, which let the request include code."},
    // 90
    {"kavren.rce.spring_cloud_function_spel", "Spring-Cloud-Function-SpEL", "rce", 9, "", "headers, body, query",
     R"re((?i)(?:\bT\s*\(\s*java\.lang\.(?:Runtime|ProcessBuilder|Class)\b|Runtime\.getRuntime\s*\(\s*\)|)re"
     R"re(\bnew\s+(?:java\.lang\.)?ProcessBuilder\b|\bexec\s*\(\s*["']|\bClass\.forName\s*\())re",
     "Spring Expression Language that reaches the Java runtime, as sent in a routing expression header."},
    // 91
    {"kavren.smuggling.websocket_upgrade", "WebSocket-Upgrade-Smuggling", "smuggling", 7, "", "headers",
     R"re((?i)Sec-WebSocket-Key\s*:\s*(?:[A-Za-z0-9+/=]{0,23}$|[A-Za-z0-9+/=]{25,}|)re"
     R"re([A-Za-z0-9+/=]*[^A-Za-z0-9+/=\s])|Sec-WebSocket-Version\s*:\s*(?:1$|0$|[2-9]$|1[0-2]$|1[4-9]$|)re"
     R"re([2-9][0-9]$|[1-9]\d{2,}$|13\.\S|13\s\S|13[^\s13].|13\s$|.*\s\s|.*[^0-9\s]))re",
     "A WebSocket handshake with a malformed key or a version other than 13, which some proxies let through "
     "as an upgrade that never happens."},
    // 92
    {"kavren.smuggling.h2_preface", "H2-Preface", "smuggling", 6, "", "body, query, url, headers",
     R"re(PRI \* HTTP/2\.0(?:\r?\n){2}SM)re",
     "The HTTP/2 connection preface inside an HTTP/1 request."},
    // 93
    {"kavren.smuggling.h2c_upgrade", "H2C-Upgrade", "smuggling", 7, "", "headers",
     R"re((?i)\bUpgrade\s*:[^\n]*?\bh2c\b)re",
     "An upgrade to cleartext HTTP/2, which can tunnel past a proxy's rules."},
    // 94
    {"kavren.smuggling.http2_settings", "HTTP2-Settings-Header", "smuggling", 7, "", "headers",
     R"re((?i)\bHTTP2-Settings\s*:)re",
     "The HTTP2-Settings header of a cleartext HTTP/2 upgrade."},
    // 95
    {"kavren.smuggling.h2_pseudo_header", "H2-PseudoHeader", "smuggling", 7, "", "body, query",
     R"re((?:\r?\n|^)\s*:(?:method|path|authority|scheme)\s*:)re",
     "HTTP/2 pseudo-header lines in HTTP/1 content."},
    // 96
    {"kavren.auth.bola_cross_tenant", "BOLA-CrossTenant", "auth", 8, "log", "url, headers", "",
     "A request of one tenant touched an object id first seen from another tenant. The detector alerts and "
     "never blocks; the row exists so that block and audit records can name it."},
    // 97
    {"kavren.auth.mass_assignment.password_hash", "MassAssignment-PasswordHash", "auth", 6, "log", "body",
     R"re("password_hash"\s*:)re",
     "A client sending the server-side password hash field."},
    // 98
    {"kavren.auth.mass_assignment.csrf_token", "MassAssignment-CSRFToken", "auth", 6, "log", "body",
     R"re("csrf_token"\s*:)re",
     "A client sending the server-side CSRF token field in a JSON body."},
    // 99
    {"kavren.auth.mass_assignment.supervisor_pin_hash", "MassAssignment-SupervisorPINHash", "auth", 6, "log", "body",
     R"re("supervisor_pin_hash"\s*:)re",
     "A client sending the server-side supervisor PIN hash field."},
    // 100
    {"kavren.auth.mass_assignment.mfa_secret", "MassAssignment-MFASecret", "auth", 6, "log", "body",
     R"re("mfa_secret"\s*:)re",
     "A client sending the server-side MFA secret field."},
    // 101
    {"kavren.auth.mass_assignment.server_timestamps", "MassAssignment-ServerTimestamps", "auth", 5, "log", "body",
     R"re("(?:created_at|updated_at|last_login)"\s*:)re",
     "A client sending timestamps that only the server should set."},
  };
  // clang-format on
  return table;
}

// Copies the table's columns and compiles the pattern, so that a rule leaves here either with a
// usable pattern or, for an empty column, with none. initDefaultRules calls it for each row and
// bolaSyntheticRule once more for row 96. The BOLA rule therefore exists as a separate object
// besides the one given to an engine; the two agree because both are built from the same row.
Rule ruleFromRow(const Row& row) {
  Rule rule;
  rule.ID = row.ID;
  rule.Name = row.Name;
  rule.Category = row.Category;
  rule.Description = row.Description;
  rule.Severity = row.Severity;
  // An empty action is not replaced here. The static rules further down do not come from the table
  // and write "block" out in full.
  rule.Action = row.Action;
  // Turns the comma-separated text into the list form that the static rules below write directly.
  // The blanks after the commas in the table are for reading, and the field names themselves
  // contain no comma.
  rule.Fields = base::ParseList(row.Fields);
  // Row 96 is the one row with an empty column, because its finding comes from the tenant
  // comparison in BOLACache and not from a text search. Its Pattern is left as a new Rule has it,
  // and the two hand-written rules at the end of this namespace set none either. Code that
  // searches with a rule must allow for that before it follows the pointer. Compiling the empty
  // text instead would be worse than leaving it out, since an empty pattern matches any text.
  if (!row.Pattern.empty()) {
    // Done while the rules are being loaded, so no request pays for parsing a pattern. The
    // compiled object does not depend on the Row afterwards, because RE2 keeps its own copy of the
    // pattern text.
    rule.Pattern = compilePattern(row.Pattern);
    // RE2 does not throw on a malformed pattern. It yields an object whose ok() is false and whose
    // searches find nothing. Without this test a typing error in a row would load quietly and
    // leave a rule that never fires.
    if (!rule.Pattern->ok()) {
      // The table is fixed: a pattern that does not compile is a programming error.
      std::fprintf(stderr, "waf: built-in rule %.*s: pattern does not compile: %s\n",
                   static_cast<int>(row.ID.size()), row.ID.data(), rule.Pattern->error().c_str());
      // Stops the process at the first bad row instead of leaving the rule out, so the table is
      // either loaded whole or not at all. The message comes first and names the row by its ID
      // along with RE2's reason; standard error is not buffered by default, so the text is out
      // before the abort. Later rows are not looked at, which means that two broken patterns show
      // up one start after the other.
      std::abort();
    }
  }
  return rule;
}

}  // namespace

// Passes the rows to the engine in table order, so inserting a row in the middle shifts the place
// of those after it. Row 96 is added like the others although it has no pattern. The rules for the
// management host and the inspection budget are not among the rows, so an engine does not get them
// from this call.
void initDefaultRules(Engine& engine) {
  // rows() returns the same vector on each call, so the fragments are joined once per process.
  // ruleFromRow, in contrast, runs again for each row when another engine is filled, and that
  // engine gets rules of its own.
  for (const Row& row : rows()) engine.addRule(ruleFromRow(row));
}

// Says something about the rule alone. Whether a given body is exempt also depends on its media
// type, which isBinaryBodyContentType judges, so a caller needs both answers. The exemption is
// about bodies; row 22 names query and headers as well, where a NUL has no such ordinary reason to
// appear. The comparison is with the full ID, so other rows of the "protocol" category are
// unaffected.
bool ruleSkipsBinaryBodies(const Rule& rule) { return rule.ID == "kavren.protocol.null_byte"; }

// Reduces a Content-Type value to its bare, lower-case media type and compares that. "
// Application/Octet-Stream ; name=x" is trimmed, cut at the semicolon, trimmed again and lowered
// to "application/octet-stream", which gives true. An empty value, as for a request without the
// header, gives false, so such a body is treated as text.
bool isBinaryBodyContentType(std::string_view contentType) {
  std::string_view type = base::TrimSpace(contentType);
  // Without a semicolon, find returns npos and substr keeps the whole text, so a plain type needs
  // no case of its own. The second trim removes a blank that stood before the semicolon; left in
  // place, it would make the exact comparison below fail. Up to here the values are views into the
  // caller's text and nothing is copied.
  type = base::TrimSpace(type.substr(0, type.find(';')));
  // Media type names are case-insensitive in HTTP, while the comparisons below are exact, hence
  // the lower-case copy.
  const std::string lower = base::ToLowerASCII(type);
  // gRPC is tested by prefix, so "application/grpc+proto" and "application/grpc-web" count too;
  // CaptureBodyForInspection uses the same prefix to leave such streams uncaptured. The octet
  // stream is tested as a whole name. Other types that may hold raw bytes, such as "image/png",
  // give false, and the NUL row stays in force for them.
  return lower.starts_with("application/grpc") || lower == "application/octet-stream";
}

// Gives the BOLA detector a rule to name in its records, since its findings do not come out of a
// pattern search. The object is built on the first call, which C++ makes thread-safe for a local
// static, and later calls return the same one. A caller can keep the reference for as long as the
// program runs and need not copy the rule.
const Rule& bolaSyntheticRule() {
  // The index counts from 0 and the row comments from 1, so 95 is row 96, the BOLA row. A row
  // added or removed above it shifts that position, and this index has to move with it; otherwise
  // the detector's findings would carry the name, severity and action of a neighbouring row. That
  // row has no pattern, so the compile step and its abort are not reached from here.
  static const Rule rule = ruleFromRow(rows()[95]);
  return rule;
}

// Describes a decision made from the host and the source address rather than by searching text. It
// has no pattern and no row, so it is not part of what initDefaultRules loads; whoever makes the
// decision asks for it here to have an ID, a severity and an action to report. As with the BOLA
// rule, the same object is returned on each call.
const Rule& mgmtVhostAllowlistRule() {
  // Designated initialisers have to follow the order in which Rule declares its members, so a
  // reordering there stops this from compiling instead of mixing up values. Members that are not
  // named, Pattern among them, keep their defaults. The action is written as "block" because no
  // table row stands behind this rule to explain an empty one.
  static const Rule rule{
      .ID = "kavren.auth.mgmt_vhost_allowlist",
      .Name = "MgmtVHostAllowlist",
      .Category = "auth",
      .Description = "A request to a host with an IP allowlist (as a rule the management host) from a source "
                     "outside that list.",
      .Severity = 7,
      .Action = "block",
      .Fields = {"headers"},
  };
  return rule;
}

// Stands for a search that was given up, not for something found in the text, which is why it has
// no pattern and names four kinds of text at once. RE2 takes time linear in the length of a text
// but builds its automaton's states as the text calls for them, so a text that needs a new state
// at each byte costs far more than ordinary text of the same length. This rule gives such a
// refusal a name in the records.
const Rule& inspectionBudgetRule() {
  // Written by hand like the rule above and likewise absent from the table, so a change to the
  // rows does not touch it. Its category is "anomaly", the one rows 23, 72, 76 and 87 use, so
  // grouping by category puts it with those. The method is not listed among its fields.
  static const Rule rule{
      .ID = "kavren.anomaly.inspection_budget",
      .Name = "Inspection-Budget",
      .Category = "anomaly",
      .Description = "A request whose texts cost the rule engine more to search than its budget allows (text "
                     "built to make the engine's automata grow at every byte); refused rather than passed "
                     "uninspected.",
      .Severity = 6,
      .Action = "block",
      .Fields = {"url", "query", "headers", "body"},
  };
  return rule;
}

}  // namespace kavren::waf
