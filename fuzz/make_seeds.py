#!/usr/bin/python3
"""make_seeds.py OUT_DIR

Writes the seed corpora of the fuzz harnesses (fuzz/corpus/NAME/seed-*), each
seed one of the project's own test cases (and the inputs of past findings)
in the harness's input encoding. tools/fuzz.sh grows a corpus from these."""
import os
import struct
import sys

CONVERSIONS = ["s", "hs", "ls", "ws", "S", "c", "hc", "lc", "C", "d", "i", "u", "x", "X", "o", "ld", "hd",
               "I64d", "I64u", "llx", "p", "f", "e", "g"]
BIG = [65534, 65535, 65536, 99999, 1000000, 12345678, 2**31 - 2, 2**31 - 1, -2**31, -65535]
FLAGS = {"-": 1, "0": 2, "+": 4, " ": 8, "#": 16}


def units(text):
    return b"".join(struct.pack("<H", u) for u in struct.unpack("<%dH" % (len(text.encode("utf-16-le")) // 2),
                                                                 text.encode("utf-16-le")))


def number(value):
    """The byte that gives value: small ones directly, big ones from the table."""
    if 0 <= value < 40:
        return bytes([value])
    index = BIG.index(value)
    choice = next(c for c in range(200, 256) if c % len(BIG) == index)
    return bytes([choice])


def message_format(wide, pieces):
    """pieces: ("text", str), ("%%",), or ("conv", letters, flags, width, precision, argument) with width and
    precision None, an int (digits) or ("*", int)."""
    out = bytes([1 if wide else 0, len(pieces) - 1])
    for piece in pieces:
        if piece[0] == "text":
            data = units(piece[1]) if wide else piece[1].encode("utf-8", "surrogateescape")
            count = len(data) // (2 if wide else 1)
            out += bytes([0, count]) + data
        elif piece[0] == "%%":
            out += bytes([1])
        else:
            _, letters, flags, width, precision, argument = piece
            out += bytes([2, CONVERSIONS.index(letters), sum(FLAGS[f] for f in flags)])
            for bound in (width, precision):
                if bound is None:
                    out += bytes([0])
                elif isinstance(bound, tuple):
                    out += bytes([2]) + number(bound[1])
                else:
                    out += bytes([1]) + number(bound)
            out += argument
    return out


def wide_text(text):
    data = units(text)
    return bytes([len(data) // 2]) + data


def narrow_text(data):
    """A short narrow text: the length's kind (below 0x80: up to 64 bytes), then the length."""
    return bytes([0, len(data)]) + data


def word(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def real(value):
    return struct.pack("<d", value)


MESSAGE_FORMAT = {
    "widths": message_format(True, [("text", "["), ("conv", "s", "", 5, None, wide_text("ab")), ("text", "|"),
                                    ("conv", "s", "-", 5, None, wide_text("ab")), ("text", "|"),
                                    ("conv", "s", "", None, 1, wide_text("ab")), ("text", "|"),
                                    ("conv", "s", "0", 5, None, wide_text("ab")), ("text", "]")]),
    "narrow-in-wide": message_format(True, [("text", "["), ("conv", "hs", "", 6, None, narrow_text(b"Pr\xc3\xbcf")),
                                            ("text", "|"), ("conv", "hs", "", None, 3, narrow_text(b"Pr\xc3\xbcf")),
                                            ("text", "]")]),
    "narrow": message_format(False, [("text", "["), ("conv", "s", "", 6, None, narrow_text(b"Pr\xc3\xbcf")),
                                     ("conv", "ls", "", None, 1, wide_text("x\u00fc")), ("text", "]")]),
    "pair-cut": message_format(True, [("conv", "s", "", None, 1, wide_text("\U0001F600")),
                                      ("conv", "s", "", None, 2, wide_text("\U0001F600"))]),
    "stars": message_format(True, [("conv", "d", "", ("*", 4), None, word(7)),
                                   ("conv", "d", "-", ("*", -65535), None, word(8)),
                                   ("conv", "s", "", None, ("*", 2), wide_text("abc"))]),
    "numbers": message_format(True, [("conv", "d", "", None, None, word(-5)), ("conv", "u", "", None, None, word(-1)),
                                     ("conv", "x", "#", None, None, word(31)), ("conv", "d", "+", None, None, word(3)),
                                     ("conv", "d", "0", 5, None, word(-1)), ("conv", "f", "", None, 3, real(1.5)),
                                     ("conv", "e", "", None, None, real(150.0)),
                                     ("conv", "I64d", "", None, None, word(-9000000000) + word(-3)),
                                     ("conv", "hd", "", None, None, word(65534)), ("conv", "p", "", None, None, word(16))]),
    "characters": message_format(True, [("conv", "c", "", None, None, units("x")), ("conv", "hc", "", None, None, b"y"),
                                        ("conv", "lc", "", None, None, units("\u00fc")), ("%%",),
                                        ("conv", "C", "", None, None, b"\xc3")]),
    "characters-narrow": message_format(False, [("conv", "c", "", None, None, b"z"),
                                                ("conv", "lc", "", None, None, units("\u00fc")),
                                                ("conv", "C", "", None, None, units("q")),
                                                ("conv", "lc", "", None, None, struct.pack("<H", 0xD800))]),
    "invalid-utf8": message_format(True, [("conv", "hs", "", None, None, narrow_text(b"a\xff\xc3(\xed\xa0\x80b\xf0\x9f\x98")),
                                          ("conv", "S", "", 12, None, narrow_text(b"\xe2\x82"))]),
    # Past findings: two precisions near INT_MAX wrapping the bound; eight digits of precision; every flag with
    # ten-digit values; a text whose scan read words past its end.
    "finding-wrapped-bound": message_format(False, [("conv", "s", "", None, None, narrow_text(b"t" * 200)),
                                                    ("conv", "d", "", None, ("*", 2**31 - 1), word(1)),
                                                    ("conv", "d", "", None, ("*", 2**31 - 2), word(2))]),
    "finding-eight-digits": message_format(False, [("text", "["), ("conv", "d", "", None, ("*", 12345678), word(5)),
                                                   ("text", "]")]),
    "finding-conversion-text": message_format(False, [("conv", "I64d", "-+ #0", ("*", 2**31 - 1), ("*", 2**31 - 1),
                                                       word(1) + word(0))]),
    "finding-scan-past-end": message_format(True, [("conv", "hs", "", None, None, narrow_text(b"abcde")),
                                                   ("conv", "hs", "", None, None, narrow_text(b"\xc3\xa9ab\x80"))]),
}


def service_info(url, headers=(), query=(), shape=0, flags=1, code=None):
    out = bytes([shape | (15 if code is not None else 0), flags])
    if code is not None:
        out += word(code)
    out += wide_text(url) + bytes([len(headers), len(query)])
    for name, value in list(headers) + list(query):
        out += bytes([0]) + wide_text(name) + wide_text(value)
    return out


SERVICE_INFO = {
    "plain": service_info("https://k.example"),
    "pairs": service_info("https://k.example", [("X-Kivo-Auth", "hdr")], [("a", "1"), ("b", "2")]),
    "empty-url": service_info("", query=[("a", "1")]),
    "unescaped": service_info("https://k.example", query=[("a b", "&")]),
    "own-query": service_info("https://k.example/x?y=1", query=[("a b", "&")]),
    "own-query-two": service_info("https://k.example/x?y=1&z=2"),
    "own-empty-query": service_info("https://k.example/x?", query=[("a", "1")]),
    "null-texts": service_info("https://k.example", [("h", "v")], shape=16 | 32),
    "refused-code": service_info("https://k.example", code=5),
    "too-many": service_info("https://k.example", query=[("token", "t")], shape=128) + bytes([1, 0]),
    # Past finding: a fragment in the service URL took the path and the token.
    "finding-fragment": service_info("https://k.example/x#top", query=[("token", "t")]),
    "fragment-query": service_info("https://k.example/x?y=1#f?g=2", query=[("token", "t")]),
    "hash-in-pair": service_info("https://k.example", query=[("a#", "#x"), ("token", "t")]),
}

def ascii_units(text, limit):
    """A LocationText: a count, then one byte per ASCII character."""
    data = text.encode("ascii")
    assert len(data) <= limit and 0 not in data
    return bytes([len(data)]) + data


def redirect(location, secure=True, host=0, current="base/doc?old=1"):
    return bytes([(1 if secure else 0) | host << 1]) + ascii_units(current, 24) + ascii_units(location, 48)


REDIRECT = {name: redirect(location) for name, location in {
    "absolute-path": "/devices/v2/?token=t", "relative": "next?x=1", "query": "?page=2", "fragment": "/kept#part",
    "same-upper": "https://SVC.example/elsewhere", "same-port": "https://svc.example:443",
    "other-port": "https://svc.example:8443/x", "other-scheme": "http://svc.example/x",
    "other-host": "https://other.example/x?token=t", "userinfo": "https://user:pw@other.example/x",
    "network-path": "//other.example/x", "backslash-1": "\\/other.example/x",
    "backslash-2": "/\\other.example/x", "suffix": "https://svc.example.other.example/x",
    "ftp": "ftp://svc.example/x", "javascript": "javascript:alert(1)", "empty": "", "only-fragment": "#f",
    "userinfo-same": "https://other.example@svc.example/x", "colon-in-path": "x/a:b", "dots": "../../up?q",
}.items()}
REDIRECT["plain-http-current"] = redirect("/x", secure=False, host=2)


def wide_terminated(text):
    return text.encode("utf-16-le") + b"\0\0"


def proxy_built(user, password, shape):
    def credential(text):
        return bytes([len(text)]) + text.encode("ascii")
    return bytes([shape | 1]) + credential(user) + credential(password)


PROXY_TEXT = {
    "host-port": b"\0" + wide_terminated("127.0.0.1:3128"),
    "path": b"\0" + wide_terminated("http://proxy.invalid:8080/ignored/path"),
    "escaped": b"\0" + wide_terminated("http://us%20er:p%3Ass@proxy.invalid:8080"),
    "user-only": b"\0" + wide_terminated("user@proxy.invalid:1"),
    "https": b"\0" + wide_terminated("https://proxy.invalid:8443"),
    "socks": b"\0" + wide_terminated("socks://proxy.invalid:1080"),
    "empty-port": b"\0" + wide_terminated("h:"),
    # Past findings: an escaped '@' or '/' in the credentials cut them; an empty port overran the rebuilt URL.
    "finding-escaped-at": b"\0" + wide_terminated("http://user:s3cr%40t@proxy.invalid:8080"),
    "finding-escaped-slash": b"\0" + wide_terminated("u%2Fv%40w:a%2Fb%3Ac@proxy.invalid:8080"),
    "built-at": proxy_built("user", "s3cr@t", 4 | 64) + struct.pack("<H", 8079),
    "built-reserved": proxy_built("u/v@w:x", "a/b:c#d?e%f", 2 | 8),
}


def header_block(entries):
    out = b""
    for entry in entries:
        out += entry.encode("ascii") + bytes([0xE6])
    return out + bytes([0xE6])


HEADER_BLOCK = {
    "response": header_block(["HTTP/1.1 200 OK", "Content-Type: application/json", "Content-Length: 2",
                              "X-Rep: first", "X-Rep: second", "x-rep: lower"]),
    "blanks": header_block(["Name:value", "Name2:   value", "Name3: value  \t", "Name4:\tvalue", "Name5: a: b",
                            " Spaced : v", "Empty:", "Blank:   "]),
    "after-empty": header_block(["A: 1"]) + header_block(["B: 2"]),
    "unterminated": "C: 3".encode("ascii"),
}



def registry_value(type_index, size, data=b""):
    return bytes([type_index, size]) + data


REGISTRY_VALUES = {
    "string": registry_value(1, 10, "abcd\0".encode("utf-16-le")),
    "expand": registry_value(2, 6, "%a%".encode("utf-16-le")),
    "dword": registry_value(4, 4, b"\x01\x02\x03\x04"),
    "dword-short": registry_value(4, 3, b"\x01\x02\x03"),
    "qword": registry_value(6, 8, b"12345678"),
    "none-4": registry_value(0, 4, b"abcd"),
    "binary-empty": registry_value(3, 0),
    "multi": registry_value(5, 12, "a\0bc\0\0".encode("utf-16-le")[:12]),
    "multi-odd": registry_value(5, 7, "a\0b\0".encode("utf-16-le")),
    "large": registry_value(3, 0xF5, b"xyz"),
    # Past finding: a 1-byte string value was read into a 1-byte buffer, and Wine wrote 2 bytes.
    "finding-one-byte-string": registry_value(1, 1, b"A"),
    "one-byte-expand": registry_value(2, 1, b"A"),
}


def document(pretty, name, manufacturer, model, version, ips=(), macs=()):
    def text(data, limit):
        assert len(data) <= limit and 0 not in data
        return bytes([len(data)]) + data
    out = bytes([1 if pretty else 0]) + text(name, 40) + text(manufacturer, 40) + text(model, 40) + text(version, 40)
    out += bytes([len(ips), len(macs)])
    out += b"".join(text(ip, 40) for ip in ips) + b"".join(text(mac, 24) for mac in macs)
    return out


DEVICE_DOCUMENT = {
    "plain": document(False, b"PC-1", b"Norvesk", b"Model 7", b"10.0.19045", [b"192.168.1.2", b"fe80::1"],
                      [b"00-11-22-33-44-55"]),
    "non-ascii": document(True, b"PC-\xc3\xa9", b"Fabrik \xe2\x82\xac", b"\xf0\x9f\x98\x80", b""),
    "invalid-utf8": document(False, b"\xff\xfe", b"a\xc3(", b"\xed\xa0\x80", b"\xf0\x9f\x98", [b"\x80"]),
    "quotes": document(False, b'"\\\x01\x1f', b"</script>", b"\x7f", b"1.2.3"),
}

def excerpt(secrets, pieces):
    """pieces: ("text", bytes), ("secret", index, kind, extra bytes), ("filler", count byte)."""
    out = bytes([len(secrets) - 1])
    for secret in secrets:
        out += bytes([len(secret)]) + secret
    out += bytes([len(pieces)])
    for piece in pieces:
        if piece[0] == "text":
            out += bytes([0]) + bytes([len(piece[1])]) + piece[1]
        elif piece[0] == "secret":
            _, index, kind, extra = piece
            out += bytes([index | kind << 2]) + extra
        else:
            out += bytes([8 << 2, piece[1]])
    return out


RESPONSE_EXCERPT = {
    "request-line": excerpt([b"tok-123", b"hdr-secret"], [("text", b"POST /devices/?token="), ("secret", 0, 1, b""),
                                                          ("text", b"&v=2 HTTP/1.1")]),
    "percent": excerpt([b"a+b-c", b"hdr-secret"], [("text", b"?token="), ("secret", 0, 2, b""), ("text", b"&x")]),
    "percent-part": excerpt([b"tok-123-x"], [("secret", 0, 3, b"\x55\x00\x00\x00"),
                                            ("secret", 0, 4, b"\x0f\x00\x00\x00\xf0\x00\x00\x00")]),
    "json-html": excerpt([b"tok-123-x"], [("secret", 0, 6, b"\x01\x00\x01\x00\x01\x00\x01\x00\x01"),
                                         ("secret", 0, 7, b"\x01\x01\x00\x00\x01\x01\x00\x00\x01")]),
    "controls": excerpt([b"tok-123"], [("text", b"500\r\n2026-12-23 \x1b[1m \x7f \xc2\x85 \xe2\x80\xa8 \xe2\x80\xae")]),
    "cut-through-secret": excerpt([b"tok-123-long-secret"], [("filler", 255), ("text", b"x" * 20), ("secret", 0, 1, b""),
                                                             ("text", b"tail")]),
    "cut-utf8": excerpt([b"tok-1"], [("filler", 255), ("text", b"\xf0\x9f\x98\x80" * 8)]),
    # Past findings, as the harness found them: a mark that ended inside an escape left its last byte to be read
    # with the bytes after it; "%2" and "0" read as %20 hid an echo that a reader of the references alone sees.
    "finding-mark-inside-escape": bytes.fromhex("010561259191919191919191919191919191919191919191373425332533010000000000000030f69cc9b0cefdd978"),
    "finding-references-without-percent": bytes.fromhex("007430253a4236253200f5280202020228f4f691c0"),
    # "\u008%61": a JSON reading took the a of %61, which a reader of %XX alone sees.
    "finding-json-escape-takes-percent": bytes.fromhex("01056125919191919191007435253a91919191ffffffffff919191ff"
                                                       "9191919161ff5c75303038000000000000007efc7f000025320033f5"),
    # The harness's own: its reader took only \u00XX, so it read the 1 of \u0da1 with the secret's rest.
    "finding-json-escape-beyond-latin1": bytes.fromhex("000731322d2d74306b0200055c753064611800010001010101"),
    # "\\\by\u0074es": a reader of \uXXXX alone keeps or drops the backslash of "\b" and sees "bytes".
    "finding-unicode-escapes-alone": bytes.fromhex(
        "5c5c5c5c5c5c5c5c5c5c5c205b2e2e2e2039322062797465735c5c5c5c5c5c5c"
        "002d7438646119002d2474c4305b6b025b6b00da025c7530645c5c5c5c002d74"
        "38646119002d2474c4305b6b025b6b00da025c7530646118002d74305b6b0200"
        "bf12f4c8da5c00010101015c5c5c5c006118002d74305b6b0200bf12f4c8da5c"
        "00010101015c5c5c5c000731b418"),
    "finding-unicode-escapes-alone-2": bytes.fromhex(
        "00076297d8fd74efefefef4232254432252d000000000000efefef4232254432"
        "26252d0000000000003220073d330a233032263335306bfbffa85cf0f075f0f0"
        "f0f001"),
    # A secret that holds "[red" masked the mark again when the excerpt was read again: "acted]" was left, the note lost.
    "finding-mark-read-again": bytes.fromhex(
        "17785b72656400073d3233300a26233335306bfbffa85c75f0f0f0f0f0f0f0f0"
        "f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0"
        "f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0"
        "f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f091f0f0f0f0f0f0"
        "f0f0f0f0f0f0f06c637562306b331b"),
    # The digits of an HTML reference were summed until a 32-bit value overflowed.
    "finding-reference-digits-overflow": bytes.fromhex("7830466623333333656574636164657234102378305c0cffffffffffffffffffff"
                                                       "ffffffffffffffffff4626237839313238366565746361ff23362d3126232affae"),
}

CORPORA = {"response_excerpt": RESPONSE_EXCERPT, "message_format": MESSAGE_FORMAT, "service_info": SERVICE_INFO, "redirect": REDIRECT,
           "proxy_text": PROXY_TEXT, "header_block": HEADER_BLOCK, "registry_values": REGISTRY_VALUES,
           "device_document": DEVICE_DOCUMENT}


def main():
    out = sys.argv[1]
    for name, seeds in CORPORA.items():
        folder = os.path.join(out, name)
        os.makedirs(folder, exist_ok=True)
        for seed, data in seeds.items():
            with open(os.path.join(folder, "seed-" + seed), "wb") as file:
                file.write(data)


if __name__ == "__main__":
    main()
