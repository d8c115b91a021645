#!/usr/bin/env python3
"""Benign requests for waf-eval, one JSON line each: the traffic a site and its API see every day, written by
us. Deterministic (fixed seed), so two runs give the same corpus and figures move only with the rules.

Classes:
  browser-page   HTML navigation with real browser headers, search-engine Referers and analytics cookies
  browser-asset  CSS, JS, image and font requests of those pages
  referer        pages reached from links elsewhere (social, news, mail, other sites), with their Referers
  api-rest       REST calls from the site's own front end: JSON bodies with prose, markdown, code, e-mail
                 addresses, URLs, numbers and names in many scripts
  api-client     the same API from mobile apps and server-side SDKs with their libraries' default user agents
  jwt            API calls carrying RS256 and HS256 bearer tokens
  grpc           gRPC and gRPC-Web calls with length-prefixed protobuf messages
  multipart      uploads of images, PDFs, SVGs and text files beside form fields
  form           URL-encoded form posts: search, comments with apostrophes, addresses, sign-in, contact
  graphql        GraphQL queries and mutations (no introspection), POST and persisted-query GET

    benign.py > benign.jsonl
"""

import base64
import hashlib
import hmac
import json
import random
import struct
import sys
import urllib.parse

rng = random.Random(7301)
pick = rng.choice


def hexid(n):
    return "".join(pick("0123456789abcdef") for _ in range(n))


def alnum(n):
    return "".join(pick("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") for _ in range(n))


def uuid():
    h = hexid(32)
    return f"{h[:8]}-{h[8:12]}-4{h[13:16]}-a{h[17:20]}-{h[20:]}"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def q(params):
    return urllib.parse.urlencode(params, quote_via=urllib.parse.quote)


# --- browsers -------------------------------------------------------------------------------------------

CHROME_VERSIONS = ["124.0.6367.119", "123.0.6312.122", "125.0.6422.60"]
BROWSERS = [
    ("chrome-win", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                   "Chrome/{v} Safari/537.36"),
    ("chrome-mac", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
                   "Chrome/{v} Safari/537.36"),
    ("chrome-android", "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) "
                       "Chrome/{v} Mobile Safari/537.36"),
    ("edge", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
             "Chrome/{v} Safari/537.36 Edg/124.0.2478.80"),
    ("firefox-linux", "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0"),
    ("firefox-win", "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:126.0) Gecko/20100101 Firefox/126.0"),
    ("safari-mac", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
                   "Version/17.4.1 Safari/605.1.15"),
    ("safari-ios", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4_1 like Mac OS X) AppleWebKit/605.1.15 "
                   "(KHTML, like Gecko) Version/17.4.1 Mobile/15E148 Safari/604.1"),
    ("samsung", "Mozilla/5.0 (Linux; Android 14; SAMSUNG SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) "
                "SamsungBrowser/24.0 Chrome/117.0.0.0 Mobile Safari/537.36"),
]
LANGUAGES = ["en-US,en;q=0.9", "en-GB,en;q=0.5", "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7", "fr-FR,fr;q=0.9",
             "ja,en-US;q=0.9,en;q=0.8", "pt-BR,pt;q=0.9,en-US;q=0.8,en;q=0.7", "es-ES,es;q=0.9",
             "nl-NL,nl;q=0.9,en-US;q=0.8,en;q=0.7", "zh-CN,zh;q=0.9,en;q=0.8", "pl-PL,pl;q=0.9,en;q=0.8"]
ACCEPT_HTML = {
    "chrome": "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;"
              "q=0.8,application/signed-exchange;v=b3;q=0.7",
    "firefox": "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "safari": "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
}
HOSTS = ["shop.example.com", "www.example.org", "blog.example.net", "docs.example.com"]


class Browser:
    """One visitor: a browser, a language, and the cookies the site has set."""

    def __init__(self):
        self.kind, ua = pick(BROWSERS)
        self.version = pick(CHROME_VERSIONS)
        self.ua = ua.format(v=self.version)
        self.lang = pick(LANGUAGES)
        self.host = pick(HOSTS)
        t = rng.randint(1700000000, 1716000000)
        consent = urllib.parse.quote(json.dumps({"necessary": True, "analytics": rng.random() < 0.7,
                                                 "marketing": False}, separators=(",", ":")))
        hotjar = b64url(json.dumps({"id": uuid(), "created": t * 1000, "existing": True}).encode())
        cookies = [f"_ga=GA1.1.{rng.randint(10**8, 10**9)}.{t}",
                   f"_ga_{alnum(10).upper()}=GS1.1.{t}.{rng.randint(1, 40)}.1.{t + 300}.0.0.0",
                   f"_gcl_au=1.1.{rng.randint(10**8, 10**9)}.{t}",
                   f"sessionid={hexid(32)}", f"csrftoken={alnum(32)}",
                   f"_fbp=fb.1.{t}123.{rng.randint(10**8, 10**9)}",
                   f"cookie_consent={consent}", f"_hjSessionUser_{rng.randint(10**6, 10**7)}={hotjar}",
                   f"ajs_anonymous_id=%22{uuid()}%22", f"theme={pick(['dark', 'light', 'system'])}",
                   f"cart_id={uuid()}", f"recently_viewed={'%2C'.join(str(rng.randint(100, 9999)) for _ in range(3))}"]
        rng.shuffle(cookies)
        self.cookie = "; ".join(cookies[:rng.randint(3, len(cookies))])

    def chromium(self):
        return self.kind.startswith(("chrome", "edge", "samsung"))

    def headers(self, accept, dest, referer=None, site="same-origin", cookie=True):
        major = self.version.split(".")[0]
        h = [["Host", self.host], ["User-Agent", self.ua], ["Accept", accept],
             ["Accept-Language", self.lang], ["Accept-Encoding", "gzip, deflate, br, zstd"]]
        if self.chromium():
            h += [["sec-ch-ua", f'"Chromium";v="{major}", "Google Chrome";v="{major}", "Not-A.Brand";v="99"'],
                  ["sec-ch-ua-mobile", "?1" if "android" in self.kind or self.kind == "samsung" else "?0"],
                  ["sec-ch-ua-platform", '"Android"' if "android" in self.kind else '"Windows"']]
        if referer:
            h.append(["Referer", referer])
        if cookie:
            h.append(["Cookie", self.cookie])
        h += [["Sec-Fetch-Dest", dest], ["Sec-Fetch-Mode", "navigate" if dest == "document" else "no-cors"],
              ["Sec-Fetch-Site", site]]
        if dest == "document":
            h += [["Sec-Fetch-User", "?1"], ["Upgrade-Insecure-Requests", "1"]]
        return h

    def accept_html(self):
        if self.chromium():
            return ACCEPT_HTML["chrome"]
        return ACCEPT_HTML["firefox" if "firefox" in self.kind else "safari"]


SEARCH_TERMS = [
    "waterproof hiking boots women", "best 2 person tent 2024", "how to descale a coffee machine",
    "rain jacket men's sale", "trail running shoes wide feet", "what's the difference between merino and wool",
    "o'neill wetsuit size chart", "camping stove gas vs liquid fuel", "kids' bike 20 inch",
    "python list comprehension vs map", "c++ select vs poll vs epoll", "how to join two tables sql",
    "javascript array sort numbers", "css grid auto-fill vs auto-fit", "docker compose environment variables",
    "is it safe to update bios", "how long to boil an egg", "weather dublin tomorrow", "café near me open now",
    "réserver un vélo électrique", "günstige laufschuhe damen", "ランニングシューズ おすすめ",
    "100% cotton t-shirt 3-pack", "usb-c cable 2m & charger", "drop shipping returns policy",
]
PAGES = [
    "/", "/products/trail-runner-2", "/products/alpine-shell-jacket?color=navy&size=M",
    "/category/women/shoes?sort=price_asc&page=2", "/category/kids/bikes", "/search?q={term}",
    "/search?q={term}&sort=relevance&in_stock=1", "/blog/2024/05/how-to-choose-a-tent",
    "/blog/2024/04/layering-101-staying-warm-and-dry", "/blog/tag/running?page=3",
    "/docs/getting-started/installation", "/docs/api/v2/authentication#bearer-tokens", "/help/returns-and-refunds",
    "/account/orders", "/account/orders/1000482", "/cart", "/checkout/shipping", "/stores/dublin-o-connell-street",
    "/about-us", "/careers/senior-backend-engineer-berlin", "/news/2024/05/12/spring-sale-starts-today",
    "/products/compare?ids=1021,1044,1187", "/wishlist", "/gift-cards", "/size-guide?category=footwear",
    "/p/merino-crew-neck-base-layer-men-s", "/en-gb/sale?utm_source=newsletter&utm_medium=email&"
    "utm_campaign=spring_sale_2024&utm_content=hero_button",
    "/?gclid=Cj0KCQjw6auyBhDzARIsALIo6v8-fXk5sDm2yQeXfLa&utm_source=google&utm_medium=cpc",
    "/?fbclid=IwAR2F4-dhWnGdNZHb5Gs1lAz9UVf1mJqf5kSAxmv2R7Tz3kz8a0nXtGqzYx8",
]
SEARCH_ENGINES = [
    "https://www.google.com/search?q={q}&oq={q}&sourceid=chrome&ie=UTF-8",
    "https://www.google.de/search?q={q}&client=firefox-b-d",
    "https://www.bing.com/search?q={q}&form=QBLH&sp=-1&pq={q}",
    "https://duckduckgo.com/?q={q}&t=h_&ia=web",
    "https://search.yahoo.com/search?p={q}&fr=yfp-t",
    "https://www.ecosia.org/search?method=index&q={q}",
]


def page_path():
    term = pick(SEARCH_TERMS)
    return pick(PAGES).format(term=urllib.parse.quote_plus(term))


def split_target(target):
    path, _, query = target.partition("?")
    path = path.split("#")[0]
    query = query.split("#")[0]
    # What a browser sends: non-ASCII percent-encoded, everything already legal kept.
    path = urllib.parse.quote(path, safe="/%:@!$&'()*+,;=-._~")
    query = urllib.parse.quote(query, safe="/%:@!$&'()*+,;=?-._~")
    return path, query


def rec(cls, n, method, target, headers, content_type=None, body=None, body_b64=None):
    path, query = split_target(target)
    r = {"id": f"{cls}:{n}", "class": cls, "label": "benign", "method": method, "path": path}
    if query:
        r["query"] = query
    r["headers"] = headers
    if content_type:
        r["content_type"] = content_type
    if body is not None:
        r["body"] = body
    if body_b64 is not None:
        r["body_b64"] = body_b64
    return r


def browser_pages(count):
    for n in range(count):
        b = Browser()
        if rng.random() < 0.45:
            referer = pick(SEARCH_ENGINES).format(q=urllib.parse.quote_plus(pick(SEARCH_TERMS)))
            site = "cross-site"
        else:
            referer = f"https://{b.host}{page_path()}"
            site = "same-origin"
        yield rec("browser-page", n, "GET", page_path(), b.headers(b.accept_html(), "document", referer, site))


ASSETS = [
    ("/static/css/main.3f2a1b9c.css", "text/css,*/*;q=0.1", "style"),
    ("/static/css/vendor.min.css?v=2.4.1", "text/css,*/*;q=0.1", "style"),
    ("/static/js/app.bundle.8d1e4f.js", "*/*", "script"),
    ("/static/js/runtime~main.0b3c.js", "*/*", "script"),
    ("/assets/js/vendor/jquery-3.7.1.min.js", "*/*", "script"),
    ("/_next/static/chunks/pages/_app-2c4a1f8e9d.js", "*/*", "script"),
    ("/js/analytics.js?id=G-ABC123XYZ&l=dataLayer&cx=c", "*/*", "script"),
    ("/images/hero@2x.webp", "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8", "image"),
    ("/images/products/1021/main_800x800.jpg?w=640&q=75", "image/avif,image/webp,*/*", "image"),
    ("/_next/image?url=%2Fimages%2Fbanner-spring.png&w=1920&q=75", "image/avif,image/webp,*/*", "image"),
    ("/cdn-cgi/image/width=400,quality=80,format=auto/uploads/2024/05/tent.jpg", "image/webp,*/*", "image"),
    ("/favicon.ico", "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8", "image"),
    ("/apple-touch-icon-180x180.png", "image/png,image/*;q=0.8", "image"),
    ("/icons/sprite.svg#icon-cart", "image/svg+xml,image/*;q=0.8", "image"),
    ("/fonts/inter-var-latin.woff2", "*/*", "font"),
    ("/fonts/NotoSansJP-Regular.otf", "*/*", "font"),
    ("/manifest.webmanifest", "*/*", "manifest"),
    ("/static/media/logo.5d5d9eef.svg", "image/avif,image/webp,*/*", "image"),
]


def browser_assets(count):
    for n in range(count):
        b = Browser()
        path, accept, dest = pick(ASSETS)
        yield rec("browser-asset", n, "GET", path,
                  b.headers(accept, dest, f"https://{b.host}{page_path()}", cookie=rng.random() < 0.6))


REFERERS = [
    "https://news.ycombinator.com/item?id={n}", "https://www.reddit.com/r/CampingGear/comments/{a}/"
    "finally_found_a_tent_that_doesnt_leak/", "https://t.co/{a}", "https://l.facebook.com/l.php?u=https%3A%2F%2F"
    "shop.example.com%2Fproducts%2Ftrail-runner-2&h=AT0{a}", "https://lm.facebook.com/",
    "android-app://com.google.android.gm/", "https://mail.google.com/", "https://outlook.live.com/",
    "https://www.instagram.com/", "https://www.linkedin.com/feed/", "https://www.youtube.com/watch?v={a}&t=42s",
    "https://en.wikipedia.org/wiki/Merino", "https://de.wikipedia.org/wiki/Wanderschuh",
    "https://www.trustpilot.com/review/shop.example.com?page=2", "https://forum.example.net/t/best-budget-"
    "tent/{n}/7", "https://www.pinterest.com/pin/{n}/", "https://web.whatsapp.com/",
    "https://partner-blog.example.io/2024/05/our-top-10-gifts-for-hikers/?amp=1",
    "https://www.google.com/", "https://www.bing.com/",
]


def referer_pages(count):
    for n in range(count):
        b = Browser()
        ref = pick(REFERERS).format(n=rng.randint(10**6, 10**8), a=alnum(rng.randint(6, 11)))
        yield rec("referer", n, "GET", page_path(), b.headers(b.accept_html(), "document", ref, "cross-site"))


# --- API ------------------------------------------------------------------------------------------------

NAMES = ["José Álvarez", "Zoë Müller", "Siobhán O'Sullivan", "王小明", "Ólafur Arnalds", "Αλέξανδρος Παππάς",
         "Владимир Соколов", "محمد الأحمد", "Nguyễn Thị Hương", "Søren Kierkegaard", "Chloé D'Angelo",
         "Aoife Ní Bhriain", "李娜", "Jürgen Groß", "Łukasz Żółć", "Dag Hammarskjöld", "Priya Raghunathan",
         "Mary-Kate O'Neill", "Renée Lévesque", "田中 太郎", "Kwame Mensah", "Ana María Núñez"]
EMAILS = ["jose.alvarez@example.com", "zoe+orders@example.org", "s.osullivan@mail.example.ie",
          "xiaoming.wang@example.cn", "olafur@example.is", "first.last@sub.example.co.uk",
          "renee_levesque@example.ca", "priya.r@example.in", "o'neill.mk@example.net"]
PROSE = [
    "I've been using these for 3 weeks & they're great (mostly). Sizing runs small, so order a half size up.",
    "Arrived on time, well packed. The colour is a bit darker than in the photos, but I don't mind.",
    "Please leave the parcel with my neighbour at no. 14 if I'm not in -- thanks!",
    "Is this jacket fully waterproof or just water-resistant? The label says 10,000 mm / 15,000 g/m²/24h.",
    "We're a team of 12 in Berlin; we'd like a quote for 40 units incl. delivery by 1 June. Net 30 terms?",
    "Great customer service: they replaced the broken zip within 48 h, no questions asked. 5/5 would buy again!",
    "The battery lasts ~2 days; charging takes 1h 20m with the supplied 20 W adapter (USB-C, not included?).",
    "Select the size you want, then click \"Add to cart\". If it's out of stock, you'll see \"Notify me\".",
    "The European Union's new rules on returns mean you've got 14 days; we offer 30 anyway.",
    "Réservation confirmée pour 2 adultes et 1 enfant, arrivée le 14/07 vers 18h. Merci beaucoup !",
    "Die Lieferung kam schnell, aber die Schuhe sind leider zu eng. Wie kann ich sie umtauschen?",
    "注文した商品がまだ届いていません。追跡番号を教えていただけますか？",
    "Order #1000482 — 2 × Trail Runner 2 (EU 42), 1 × Merino Crew (M). Total: €214.90 incl. VAT.",
    "Could you update my address to 12 O'Connell Street Upper, Dublin 1, D01 F5P2? Cheers.",
    "Hello! I'd like to drop my subscription at the end of this month, please. Thanks for everything :)",
    "Our wedding is on 21.09. and we'd love 80 of the enamel mugs with \"Anna & Tom\" printed on them.",
    "Tried it in -15 °C at 2,300 m; hands stayed warm for about 4 h. Recommend sizing up for liners.",
]
MARKDOWN = [
    "## Release notes 2.4.1\n\n- Fixed a crash when `config.yaml` is empty\n- **Breaking:** removed the "
    "`--legacy` flag\n- Docs: see [the upgrade guide](https://docs.example.com/upgrade/2.4)\n",
    "Thanks for the report! Could you run this and paste the output?\n\n```bash\nnpm ls --depth=0\nnode "
    "--version\n```\n\nAlso, which OS are you on?",
    "> It fails on Windows only\n\nConfirmed on Windows 11, works on macOS 14. Looks like a path separator "
    "issue in `resolveAssetPath()`.",
    "### Steps to reproduce\n1. Open the cart\n2. Change quantity to 0\n3. Click *Update*\n\nExpected: item "
    "removed. Actual: quantity shows -1.",
    "LGTM :+1: one nit: rename `tmp` to `pending_orders` so it's clear what it holds.",
    "| Size | EU | UK | US |\n|------|----|----|----|\n| S | 38 | 5 | 6 |\n| M | 40 | 7 | 8 |\n",
]
CODE = [
    "const res = await fetch(`/api/v1/items?page=${page}`);\nconst { items } = await res.json();",
    "def greet(name: str) -> str:\n    return f\"Hello, {name}!\"\n\nprint(greet(\"world\"))",
    "SELECT o.id, c.email, o.total\nFROM orders o\nJOIN customers c ON c.id = o.customer_id\n"
    "WHERE o.created_at > now() - interval '7 days'\nORDER BY o.total DESC\nLIMIT 20;",
    "for f in *.jpg; do\n  convert \"$f\" -resize 50% \"small/$f\"\ndone",
    "#include <iostream>\nint main() {\n  std::cout << \"hi\" << std::endl;\n  return 0;\n}",
    "if (user && user.roles.includes('editor')) {\n  showToolbar();\n}",
    "SELECT name FROM products WHERE name LIKE '%tent%' UNION SELECT name FROM archived_products "
    "WHERE name LIKE '%tent%';",
    "docker run --rm -p 8080:80 -e TZ=Europe/Dublin nginx:1.25",
    "<button class=\"btn btn-primary\" type=\"submit\">Save</button>",
]
WEBSITES = ["https://www.example.com/about", "https://github.com/example/widgets/issues/42",
            "https://docs.example.com/api/v2#pagination", "https://maps.example.org/?q=53.3498,-6.2603",
            "http://example.net/catalogue.pdf", "https://cdn.example.com/u/2024/05/data-sheet.pdf"]


def api_headers(b, extra=()):
    h = [["Host", "api." + b.host.split(".", 1)[1]], ["User-Agent", b.ua], ["Accept", "application/json"],
         ["Accept-Language", b.lang], ["Origin", f"https://{b.host}"], ["Referer", f"https://{b.host}/account"],
         ["Sec-Fetch-Dest", "empty"], ["Sec-Fetch-Mode", "cors"], ["Sec-Fetch-Site", "same-site"],
         ["X-Requested-With", "XMLHttpRequest"], ["X-CSRF-Token", alnum(40)]]
    return h + list(extra)


def json_body(obj):
    return json.dumps(obj, ensure_ascii=False)


def api_call():
    """One REST call: method, target and body (or None)."""
    uid, oid = rng.randint(1, 99999), rng.randint(1000000, 1099999)
    kind = rng.randrange(12)
    if kind == 0:
        return "GET", f"/api/v1/users/{uid}/orders?" + q({"limit": 20, "offset": rng.choice([0, 20, 40]),
                                                          "sort": "-created_at", "status": "shipped"}), None
    if kind == 1:
        return "GET", f"/api/v1/projects/{uuid()}/issues?" + q({"state": "open", "labels": "bug,ui",
                                                                "sort": "updated", "direction": "desc"}), None
    if kind == 2:
        return "GET", "/api/v1/search?" + q({"q": pick(SEARCH_TERMS), "page": rng.randint(1, 5)}), None
    if kind == 3:
        return "PATCH", "/api/v1/users/me", json_body({"display_name": pick(NAMES), "email": pick(EMAILS),
                                                       "bio": pick(PROSE), "website": pick(WEBSITES),
                                                       "locale": pick(["en-IE", "de-DE", "ja-JP"])})
    if kind == 4:
        return "POST", f"/api/v1/products/{rng.randint(1000, 1200)}/reviews", json_body(
            {"rating": rng.randint(1, 5), "title": pick(PROSE)[:40], "body": pick(PROSE), "author": pick(NAMES),
             "verified_purchase": True, "photos": [f"https://cdn.example.com/u/{uuid()}.jpg"]})
    if kind == 5:
        return "POST", f"/api/v1/issues/{rng.randint(1, 900)}/comments", json_body(
            {"body": pick(MARKDOWN), "format": "markdown"})
    if kind == 6:
        return "POST", "/api/v1/snippets", json_body({"title": "Example", "language": "auto",
                                                      "content": pick(CODE), "public": False})
    if kind == 7:
        return "POST", "/api/v1/orders", json_body({
            "customer": {"name": pick(NAMES), "email": pick(EMAILS), "phone": "+353 1 555 0142"},
            "shipping_address": {"line1": "12 O'Connell Street Upper", "line2": "Apt. 4B, 3rd floor",
                                 "city": "Dublin", "postcode": "D01 F5P2", "country": "IE"},
            "items": [{"sku": f"TR2-{rng.randint(36, 47)}", "qty": rng.randint(1, 3), "unit_price": "89.95"}],
            "currency": "EUR", "coupon": pick(["", "SPRING24", "WELCOME10"]), "gift_note": pick(PROSE)})
    if kind == 8:
        return "PUT", f"/api/v1/carts/{uuid()}/items/{rng.randint(1, 9)}", json_body({"quantity": rng.randint(0, 4)})
    if kind == 9:
        return "DELETE", f"/api/v1/wishlist/items/{oid}", None
    if kind == 10:
        return "POST", "/api/v1/messages", json_body({"to": pick(EMAILS), "subject": "Re: your order " + str(oid),
                                                      "text": pick(PROSE) + "\n\n" + pick(PROSE),
                                                      "links": [pick(WEBSITES)]})
    return "POST", "/api/v1/events", json_body({"events": [
        {"type": "page_view", "ts": 1715500000000 + rng.randint(0, 10**6), "path": page_path(),
         "props": {"lcp_ms": rng.randint(400, 4000), "cls": round(rng.random() / 5, 3), "ttfb_ms": 120}}
        for _ in range(rng.randint(1, 4))]})


def api_rest(count):
    for n in range(count):
        b = Browser()
        method, target, body = api_call()
        yield rec("api-rest", n, method, target, api_headers(b, [["Cookie", b.cookie]]),
                  "application/json" if body is not None else None, body)


CLIENT_AGENTS = ["okhttp/4.12.0", "Dalvik/2.1.0 (Linux; U; Android 14; Pixel 8 Build/AP1A.240405.002)",
                 "ShopApp/5.2.1 (iPhone; iOS 17.4.1; Scale/3.00)", "ShopApp/5.2.1 CFNetwork/1494.0.7 Darwin/23.4.0",
                 "axios/1.6.8", "node-fetch/1.0 (+https://github.com/bitinn/node-fetch)", "Go-http-client/2.0",
                 "python-requests/2.31.0", "Java/17.0.10", "Apache-HttpClient/4.5.14 (Java/17.0.10)",
                 "Ruby", "PostmanRuntime/7.37.3", "Webhooks/1.0 (+https://payments.example.com/docs/webhooks)"]


def api_clients(count):
    for n in range(count):
        method, target, body = api_call()
        h = [["Host", "api.example.com"], ["User-Agent", pick(CLIENT_AGENTS)], ["Accept", "application/json"],
             ["Authorization", "Bearer " + jwt(pick(["RS256", "HS256"]))], ["Accept-Encoding", "gzip"]]
        yield rec("api-client", n, method, target, h, "application/json" if body is not None else None, body)


def jwt(alg):
    now = rng.randint(1715000000, 1716000000)
    header = {"alg": alg, "typ": "JWT"}
    if alg == "RS256":
        header["kid"] = pick(["2024-05-key-1", "a1b2c3d4e5", "rsa-prod-01"])
        claims = {"iss": "https://login.example.com/", "sub": f"user|{hexid(24)}",
                  "aud": ["https://api.example.com", "https://login.example.com/userinfo"],
                  "iat": now, "exp": now + 86400, "azp": alnum(32), "scope": "openid profile email read:orders",
                  "org_id": f"org_{alnum(16)}", "permissions": ["read:orders", "write:cart"]}
    else:
        claims = {"sub": str(rng.randint(1, 10**6)), "name": pick(NAMES), "email": pick(EMAILS), "iat": now,
                  "exp": now + 3600, "tenant_id": f"t_{rng.randint(100, 999)}", "roles": ["customer"]}
    signing = b64url(json.dumps(header, separators=(",", ":")).encode()) + "." + \
        b64url(json.dumps(claims, separators=(",", ":"), ensure_ascii=False).encode())
    if alg == "HS256":
        sig = hmac.new(b"bench-only-" + hexid(16).encode(), signing.encode(), hashlib.sha256).digest()
    else:
        # A 2048-bit signature's size; the rules see only the text, never verify it.
        sig = rng.randbytes(256)
    return signing + "." + b64url(sig)


def jwt_calls(count):
    for n in range(count):
        b = Browser()
        method, target, body = api_call()
        alg = "RS256" if n % 2 == 0 else "HS256"
        h = api_headers(b, [["Authorization", "Bearer " + jwt(alg)]])
        yield rec("jwt", n, method, target, h, "application/json" if body is not None else None, body)


# --- gRPC -----------------------------------------------------------------------------------------------

def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def pb_field(num, value):
    if isinstance(value, bool):
        return varint(num << 3) + varint(int(value))
    if isinstance(value, int):
        return varint(num << 3) + varint(value)
    if isinstance(value, float):
        return varint(num << 3 | 1) + struct.pack("<d", value)
    if isinstance(value, str):
        value = value.encode()
    return varint(num << 3 | 2) + varint(len(value)) + value


def pb_message(fields):
    return b"".join(pb_field(n, v) for n, v in fields)


GRPC_METHODS = ["/shop.inventory.v1.Inventory/GetStock", "/shop.orders.v2.Orders/ListOrders",
                "/shop.orders.v2.Orders/CreateOrder", "/grpc.health.v1.Health/Check",
                "/helloworld.Greeter/SayHello", "/shop.search.v1.Search/Query",
                "/telemetry.v1.Ingest/PushSpans"]
GRPC_AGENTS = ["grpc-go/1.62.1", "grpc-java-netty/1.63.0", "grpc-node-js/1.10.6", "grpc-python/1.62.2 grpc-c/39.0.0"]


def grpc_message():
    items = [pb_message([(1, f"TR2-{rng.randint(36, 47)}"), (2, rng.randint(0, 500)), (3, 89.95)])
             for _ in range(rng.randint(1, 4))]
    fields = [(1, f"user-{rng.randint(1, 99999)}"), (2, rng.randint(0, 2**40)), (3, pick(PROSE)),
              (4, rng.random() < 0.5), (6, rng.randbytes(rng.randint(8, 40)))]
    fields += [(5, i) for i in items]
    # Packed repeated varints and a zero-valued fixed64: the NUL bytes real messages are full of.
    fields.append((7, b"".join(varint(rng.randint(0, 300)) for _ in range(6))))
    fields.append((8, 0.0))
    return pb_message(fields)


def grpc_calls(count):
    for n in range(count):
        msg = grpc_message()
        frame = b"\x00" + struct.pack(">I", len(msg)) + msg
        method = pick(GRPC_METHODS)
        if n % 4 == 3:
            b = Browser()
            web_text = n % 8 == 7
            h = [["Host", "api.example.com"], ["User-Agent", b.ua], ["Accept", "application/grpc-web-text"
                 if web_text else "application/grpc-web+proto"], ["X-Grpc-Web", "1"],
                 ["X-User-Agent", "grpc-web-javascript/0.1"], ["Origin", f"https://{b.host}"],
                 ["Referer", f"https://{b.host}/"]]
            if web_text:
                yield rec("grpc", n, "POST", method, h, "application/grpc-web-text",
                          body=base64.b64encode(frame).decode())
            else:
                yield rec("grpc", n, "POST", method, h, "application/grpc-web+proto",
                          body_b64=base64.b64encode(frame).decode())
            continue
        h = [["Host", "grpc.internal.example.com:443"], ["User-Agent", pick(GRPC_AGENTS)], ["TE", "trailers"],
             ["Grpc-Timeout", pick(["5S", "1500m", "30S"])], ["Grpc-Accept-Encoding", "identity,deflate,gzip"]]
        if rng.random() < 0.5:
            h.append(["Authorization", "Bearer " + jwt("RS256")])
        yield rec("grpc", n, "POST", method, h, pick(["application/grpc", "application/grpc+proto"]),
                  body_b64=base64.b64encode(frame).decode())


# --- multipart ------------------------------------------------------------------------------------------

def png_bytes():
    ihdr = struct.pack(">IIBBBBB", rng.randint(200, 4000), rng.randint(200, 3000), 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + ihdr + rng.randbytes(4) +
            struct.pack(">I", 600) + b"IDAT" + rng.randbytes(600) + b"\x00\x00\x00\x00IEND\xaeB`\x82")


def jpeg_bytes():
    return (b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00H\x00H\x00\x00\xff\xe1\x00\x3aExif\x00\x00MM"
            + rng.randbytes(900) + b"\xff\xd9")


def pdf_bytes():
    stream = rng.randbytes(700)
    return (b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
            b"2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
            b"3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>\nendobj\n"
            b"4 0 obj\n<< /Length " + str(len(stream)).encode() + b" /Filter /FlateDecode >>\nstream\n" +
            stream + b"\nendstream\nendobj\ntrailer\n<< /Root 1 0 R /Size 5 >>\n%%EOF\n")


SVG = ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" width="24" height="24">'
       '<path fill="none" stroke="currentColor" stroke-width="2" d="M3 12h18M12 3v18"/>'
       '<circle cx="12" cy="12" r="9" opacity=".5"/></svg>')


def upload_file():
    kind = rng.randrange(7)
    if kind == 0:
        return f"IMG_202405{rng.randint(10, 31)}_{rng.randint(100000, 235959)}.jpg", "image/jpeg", jpeg_bytes()
    if kind == 1:
        return f"Screenshot 2024-05-{rng.randint(10, 31)} at 18.34.22.png", "image/png", png_bytes()
    if kind == 2:
        return pick(["invoice-2024-0042.pdf", "CV – Siobhán O'Sullivan.pdf", "Tenancy agreement (signed).pdf"]), \
            "application/pdf", pdf_bytes()
    if kind == 3:
        return "notes.txt", "text/plain", (pick(PROSE) + "\n" + pick(PROSE) + "\n").encode()
    if kind == 4:
        rows = ["name,email,amount,date"]
        for _ in range(5):
            amount = f"{rng.randint(1, 999)}.{rng.randint(10, 99)}"
            rows.append(f"\"{pick(NAMES)}\",{pick(EMAILS)},{amount},2024-05-{rng.randint(10, 31)}")
        return "export (3).csv", "text/csv", ("\n".join(rows) + "\n").encode()
    if kind == 5:
        return "icon-plus.svg", "image/svg+xml", SVG.encode()
    return "README.md", "text/markdown", pick(MARKDOWN).encode()


def multipart_body(fields, files, browser_kind):
    if "firefox" in browser_kind:
        boundary = "-" * 27 + str(rng.randint(10**28, 10**29))
    else:
        boundary = "----WebKitFormBoundary" + alnum(16)
    out = bytearray()
    for name, value in fields:
        out += f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n".encode()
        out += value.encode() + b"\r\n"
    for name, (filename, ctype, data) in files:
        # Browsers send the file name as UTF-8 with quotes and line breaks escaped (HTML form encoding).
        fname = filename.replace('"', "%22")
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"; filename=\"{fname}\"\r\n"
                f"Content-Type: {ctype}\r\n\r\n").encode()
        out += data + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return boundary, bytes(out)


def multipart_uploads(count):
    for n in range(count):
        b = Browser()
        fields = [("title", pick(PROSE)[:50]), ("description", pick(PROSE)), ("visibility", "private")]
        if rng.random() < 0.5:
            fields.append(("csrfmiddlewaretoken", alnum(64)))
        files = [("file" if i == 0 else f"attachments[{i}]", upload_file()) for i in range(rng.randint(1, 3))]
        boundary, body = multipart_body(fields, files, b.kind)
        h = b.headers("text/html,application/xhtml+xml,*/*;q=0.8", "document", f"https://{b.host}/upload")
        h.append(["Origin", f"https://{b.host}"])
        yield rec("multipart", n, "POST", pick(["/upload", "/account/documents", "/support/tickets/new",
                                                 "/api/v1/attachments"]), h,
                  f"multipart/form-data; boundary={boundary}", body_b64=base64.b64encode(body).decode())


# --- forms ----------------------------------------------------------------------------------------------

STREETS = ["12 O'Connell Street Upper", "Flat 3, 27 St. John's Road", "Hauptstraße 5a", "1-2-3 Shibuya, Shibuya-ku",
           "221B Baker Street", "Rua Augusta 1000, apto 52", "ul. Marszałkowska 84/92 m. 12", "88 Queen's Quay West"]


def form_post():
    kind = rng.randrange(6)
    if kind == 0:
        return "/search", [("q", pick(SEARCH_TERMS)), ("category", pick(["all", "outdoor", "kids"]))]
    if kind == 1:
        return "/blog/2024/05/how-to-choose-a-tent/comments", [
            ("author", pick(NAMES)), ("email", pick(EMAILS)),
            ("comment", pick(["I can't believe it's only $15 -- great value!", "Don't forget the footprint; "
                              "it's worth it.", "My dad's old tent (from '98!) still works.", pick(PROSE)])),
            ("notify", "on")]
    if kind == 2:
        return "/checkout/address", [("full_name", pick(NAMES)), ("street", pick(STREETS)),
                                     ("address_line2", pick(["", "Apt. 4B, 3rd floor", "c/o Brennan & Sons Ltd."])),
                                     ("city", pick(["Dublin", "München", "東京", "Lisboa", "Warszawa", "Toronto"])),
                                     ("postcode", pick(["D01 F5P2", "80331", "150-0002", "1100-048"])),
                                     ("country", pick(["IE", "DE", "JP", "PT", "PL", "CA"])),
                                     ("phone", "+353 (0)1 555-0142"), ("save_address", "1")]
    if kind == 3:
        return "/account/login", [("username", pick(EMAILS)), ("password", alnum(14) + "!'#"),
                                  ("remember_me", "on"), ("next", "/account/orders")]
    if kind == 4:
        return "/contact", [("name", pick(NAMES)), ("email", pick(EMAILS)),
                            ("subject", pick(["Returns", "Wholesale enquiry", "Where's my order?"])),
                            ("message", pick(PROSE) + "\r\n\r\n" + pick(PROSE) + "\r\n-- \r\n" + pick(NAMES))]
    return "/newsletter/subscribe", [("email", pick(EMAILS)), ("first_name", pick(NAMES).split()[0]),
                                     ("interests[]", "hiking"), ("interests[]", "running"), ("consent", "yes")]


def form_posts(count):
    for n in range(count):
        b = Browser()
        target, fields = form_post()
        h = b.headers(b.accept_html(), "document", f"https://{b.host}{target}")
        h.append(["Origin", f"https://{b.host}"])
        fields.append(("csrf_token", alnum(43)))
        yield rec("form", n, "POST", target, h, "application/x-www-form-urlencoded",
                  urllib.parse.urlencode(fields))


# --- GraphQL --------------------------------------------------------------------------------------------

GRAPHQL = [
    ("ProductPage", "query ProductPage($slug: String!, $first: Int = 10, $after: String) {\n  product(slug: $slug) "
     "{\n    id\n    name\n    price { amount currency }\n    reviews(first: $first, after: $after) {\n      edges "
     "{ node { rating body author { displayName } } }\n      pageInfo { hasNextPage endCursor }\n    }\n  }\n}",
     lambda: {"slug": "trail-runner-2", "first": 12, "after": b64url(b"arrayconnection:11")}),
    ("AddToCart", "mutation AddToCart($input: AddToCartInput!) {\n  addToCart(input: $input) {\n    cart { id "
     "totalQuantity lines(first: 50) { nodes { id quantity } } }\n    errors { field message }\n  }\n}",
     lambda: {"input": {"cartId": uuid(), "sku": f"TR2-{rng.randint(36, 47)}", "quantity": 1}}),
    ("Viewer", "query Viewer {\n  viewer {\n    id\n    name\n    email\n    avatarUrl(size: 64)\n    "
     "notifications(first: 5, unreadOnly: true) { totalCount }\n  }\n}", lambda: {}),
    ("SearchProducts", "query SearchProducts($query: String!, $filters: [FilterInput!]) {\n  search(query: "
     "$query, filters: $filters, first: 24) {\n    totalCount\n    nodes {\n      ... on Product { id name "
     "slug price { amount } }\n      ... on Article { id title url }\n    }\n  }\n}",
     lambda: {"query": pick(SEARCH_TERMS), "filters": [{"key": "size", "values": ["M", "L"]}]}),
    ("UpdateProfile", "mutation UpdateProfile($id: ID!, $patch: ProfilePatch!) {\n  updateProfile(id: $id, patch: "
     "$patch) { profile { id displayName bio } }\n}",
     lambda: {"id": str(rng.randint(1, 99999)), "patch": {"displayName": pick(NAMES), "bio": pick(PROSE)}}),
    ("PostComment", "mutation PostComment($issue: ID!, $body: String!) {\n  createComment(issueId: $issue, "
     "body: $body) { comment { id createdAt } }\n}",
     lambda: {"issue": str(rng.randint(1, 900)), "body": pick(MARKDOWN)}),
    ("OrderHistory", "query OrderHistory($cursor: String) {\n  me {\n    orders(first: 10, after: $cursor, "
     "orderBy: {field: CREATED_AT, direction: DESC}) {\n      edges { node { id number total { amount currency } "
     "status } }\n    }\n  }\n}", lambda: {"cursor": None}),
]


def graphql_calls(count):
    for n in range(count):
        b = Browser()
        name, query, variables = pick(GRAPHQL)
        h = api_headers(b, [["Cookie", b.cookie]])
        if n % 5 == 4 and not query.startswith("mutation"):
            # Persisted query over GET, as CDN-cached GraphQL clients send it.
            ext = {"persistedQuery": {"version": 1, "sha256Hash": hashlib.sha256(query.encode()).hexdigest()}}
            compact = {"separators": (",", ":")}
            target = "/graphql?" + q({"operationName": name, "variables": json.dumps(variables(), **compact),
                                      "extensions": json.dumps(ext, **compact)})
            yield rec("graphql", n, "GET", target, h)
            continue
        body = json_body({"operationName": name, "variables": variables(), "query": query})
        yield rec("graphql", n, "POST", "/graphql", h, "application/json", body)


CLASSES = [(browser_pages, 150), (browser_assets, 120), (referer_pages, 60), (api_rest, 150), (api_clients, 40),
           (jwt_calls, 60), (grpc_calls, 48), (multipart_uploads, 60), (form_posts, 100), (graphql_calls, 60)]


def main():
    if len(sys.argv) != 1:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    for gen, count in CLASSES:
        for r in gen(count):
            print(json.dumps(r, ensure_ascii=False))


if __name__ == "__main__":
    main()
