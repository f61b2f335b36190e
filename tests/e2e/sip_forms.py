"""Requests a caller may write, for the next-hop test of the proxy: a table
of legal forms (RFC 3261's grammar, RFC 4475's well-formed messages with
their addresses moved to the test's) and mutations of plain INVITE,
MESSAGE, OPTIONS and REGISTER requests made with a seeded generator, each
marked with what the gateway owes its caller: "pass" (legal: forwarded, and
read by the next hop as the caller wrote it), "400" (illegal in a header
the proxy reads, yet answerable) or "drop" (nothing to answer by).

Every request carries the mark "oracle-N" in its Call-ID, which the answers
to it carry too. INVITE, MESSAGE and OPTIONS go to sip:9...@GATEWAY, which
the test's static route sends to the next hop; REGISTER goes to the next
hop's own address, which the proxy relays."""

import random

GATEWAY = "127.0.0.1"
CALLER = "127.0.0.1:5070"
NEXT_HOP = "127.0.0.1:5080"

SDP = ("v=0\r\no=- 29739 7272939 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
       "m=audio 49217 RTP/AVP 0 12\r\nm=video 3227 RTP/AVP 31\r\na=rtpmap:31 LPC\r\n")

# Compact forms (RFC 3261 section 7.3.3 and the extensions' own).
COMPACT = {"via": "v", "from": "f", "to": "t", "call-id": "i", "contact": "m", "content-type": "c",
           "content-length": "l", "subject": "s", "supported": "k"}
LONG = {v: k for k, v in COMPACT.items()}


def kind(name):
    """A header's name in lower case, its long form for a compact one."""
    n = name.strip().lower()
    return LONG.get(n, n)


class Case:
    def __init__(self, name, text, expect):
        self.name, self.expect = name, expect
        self.text = text.encode() if isinstance(text, str) else text


class Request:
    """A request as parts: start line, headers as [name, separator, value],
    body; Content-Length ("auto": the body's length, None: no such header)
    goes last."""

    def __init__(self, method, ruri, headers, body="", length="auto"):
        self.method, self.ruri, self.body, self.length = method, ruri, body, length
        self.headers = [[n, ": ", v] for n, v in headers]

    def find(self, k):
        for h in self.headers:
            if kind(h[0]) == k:
                return h
        return None

    def render(self):
        out = "%s %s SIP/2.0\r\n" % (self.method, self.ruri)
        for n, sep, v in self.headers:
            out += "%s%s%s\r\n" % (n, sep, v)
        body = self.body.encode() if isinstance(self.body, str) else self.body
        if self.length == "auto":
            out += "Content-Length: %d\r\n" % len(body)
        elif self.length is not None:
            out += self.length + "\r\n"
        return out.encode() + b"\r\n" + body


def base(method, n, user="9123"):
    """A plain request of the method, marked oracle-n."""
    target = "sip:%s@%s" % (user, GATEWAY)
    aor = "sip:alice@%s" % GATEWAY
    to = target
    ruri = target
    if method == "REGISTER":
        ruri, to = "sip:" + NEXT_HOP, aor
    headers = [("Via", "SIP/2.0/UDP %s;branch=z9hG4bK-o%d;rport" % (CALLER, n)),
               ("Max-Forwards", "70"),
               ("From", '"Alice" <%s>;tag=f%d' % (aor, n)),
               ("To", "<%s>" % to),
               ("Call-ID", "oracle-%d@caller" % n),
               ("CSeq", "1 " + method)]
    body = ""
    if method in ("INVITE", "REGISTER"):
        headers.append(("Contact", "<sip:alice@%s>" % CALLER))
    if method == "INVITE":
        headers.append(("Content-Type", "application/sdp"))
        body = SDP
    elif method == "MESSAGE":
        headers.append(("Content-Type", "text/plain"))
        body = "Hello, next hop."
    elif method == "REGISTER":
        headers.append(("Expires", "60"))
    return Request(method, ruri, headers, body)


def table():
    """Legal forms, one case each."""
    cases = []

    def add(name, req):
        cases.append((name, req))

    def req(method, change):
        r = base(method, 0)
        change(r)
        return r

    def setv(k, value):
        return lambda r: r.find(k).__setitem__(2, value)

    add("a % in a From tag", req("MESSAGE", setv("from", '"Alice" <sip:alice@127.0.0.1>;tag=a%b')))
    add("a % in a display name token", req("MESSAGE", setv("from", "Alice% <sip:alice@127.0.0.1>;tag=x1")))
    add("display name of tokens", req("MESSAGE", setv("from", "Alice  B.  Smith <sip:alice@127.0.0.1>;tag=x1")))
    add("quoted display name with escapes",
        req("MESSAGE", setv("from", r'"Al \"the\" \\ice" <sip:alice@127.0.0.1>;tag=x1')))
    add("UTF-8 display name", req("INVITE", setv("from", '"Алиса Ünïcödé" <sip:alice@127.0.0.1>;tag=x1')))
    add("empty display name", req("MESSAGE", setv("from", '"" <sip:alice@127.0.0.1>;tag=x1')))
    add("CSeq 0", req("MESSAGE", setv("cseq", "0 MESSAGE")))
    add("CSeq 0 INVITE", req("INVITE", setv("cseq", "0 INVITE")))
    add("CSeq 0 OPTIONS", req("OPTIONS", setv("cseq", "0 OPTIONS")))
    add("CSeq 0 REGISTER", req("REGISTER", setv("cseq", "0 REGISTER")))
    add("CSeq 2^31-1", req("MESSAGE", setv("cseq", "2147483647 MESSAGE")))
    add("unknown authorization scheme",
        req("MESSAGE", lambda r: r.headers.append(["Authorization", ": ", "NoOneKnowsThisScheme opaque-data=here"])))
    add("unknown authorization scheme, REGISTER",
        req("REGISTER", lambda r: r.headers.append(["Authorization", ": ", "NoOneKnowsThisScheme opaque-data=here"])))
    add("addr-spec From and To", req("MESSAGE", lambda r: (setv("from", "sip:alice@127.0.0.1;tag=x1")(r),
                                                          setv("to", "sip:9123@127.0.0.1")(r))))
    add("IPv6 Contact", req("INVITE", setv("contact", "<sip:alice@[2001:db8::10]:5070;transport=udp>")))
    add("IPv6 From host", req("MESSAGE", setv("from", "<sip:alice@[2001:db8:0:0::1]>;tag=x1")))
    add("parameters without values", req("INVITE", lambda r: (
        setv("from", '"Alice" <sip:alice@127.0.0.1;lr;x>;tag=x1;novalue')(r),
        setv("to", "<sip:9123@127.0.0.1>;y")(r),
        setv("contact", "<sip:alice@127.0.0.1:5070;ob>;expires=60;+sip.instance=\"<urn:uuid:0-1>\";reg")(r))))
    add("escaped user parts", req("MESSAGE", lambda r: (
        setv("from", "<sip:%61lice%20x@127.0.0.1>;tag=x1")(r),
        setv("to", "<sip:%39123@127.0.0.1;user=phone>")(r))))
    add("Call-ID of word characters",
        req("MESSAGE", setv("call-id", "oracle-0-%.!*_+`'~()<>:\\\"/[]?{}@w%rd")))
    add("tokens of every kind", req("MESSAGE", lambda r: (
        setv("from", "<sip:alice@127.0.0.1>;tag=-.!%*_+`'~")(r),
        setv("via", "SIP/2.0/UDP %s;branch=z9hG4bK-.!%%*_+`'~;rport" % CALLER)(r))))
    add("white space around separators", req("MESSAGE", lambda r: (
        setv("via", "SIP / 2.0 / UDP  127.0.0.1 : 5070 ; branch = z9hG4bK-ws ; rport")(r),
        setv("from", '"Alice"  <sip:alice@127.0.0.1> ; tag = x1')(r))))
    add("folded headers", req("INVITE", lambda r: (
        setv("from", '"Alice"\r\n <sip:alice@127.0.0.1>\r\n\t;tag=x1')(r),
        r.headers.append(["Subject", ":", "\r\n a subject\r\n  on two lines"]))))
    add("compact forms", req("INVITE", lambda r: [h.__setitem__(0, COMPACT[kind(h[0])])
                                                  for h in r.headers if kind(h[0]) in COMPACT]))
    add("names in other cases", req("MESSAGE", lambda r: [h.__setitem__(0, h[0].swapcase()) for h in r.headers]))
    add("no space after colons", req("MESSAGE", lambda r: [h.__setitem__(1, ":") for h in r.headers]))
    add("second Via in one line", req("MESSAGE", lambda r: setv("via", r.find("via")[2] +
                                                               " ,SIP/2.0/TCP [2001:db8::9]:5061;branch=z9hG4bKp")(r)))
    add("Via parameters", req("OPTIONS", setv("via", "SIP/2.0/UDP %s;ttl=16;maddr=127.0.0.1;received=127.0.0.1;"
                                                     "branch=z9hG4bK-p;rport;x=\"y z\"" % CALLER)))
    add("lower-case transport", req("MESSAGE", setv("via", "SIP/2.0/udp %s;branch=z9hG4bK-lc;rport" % CALLER)))
    add("upper-case parameter names", req("MESSAGE", lambda r: (
        setv("via", "SIP/2.0/UDP %s;BRANCH=z9hG4bK-uc;RPORT" % CALLER)(r),
        setv("from", "<sip:alice@127.0.0.1>;TAG=x1")(r))))
    add("scheme in capitals", req("MESSAGE", setv("from", "<SIP:alice@127.0.0.1>;tag=x1")))
    add("two Contacts in one line", req("REGISTER", setv("contact", "<sip:alice@127.0.0.1:5070>;q=0.5, "
                                                                    "\"Desk\" <sip:alice@127.0.0.1:5072>;q=1")))
    add("Contact with URI headers", req("INVITE", setv("contact", "<sip:alice@127.0.0.1:5070?Subject=hi&X=%20>")))
    add("unknown headers", req("MESSAGE", lambda r: r.headers.extend([
        ["NewFangledHeader", ":   ", "newfangled value\r\n continued newfangled value"],
        ["UnknownHeaderWithUnusualValue", ": ", ";;,,;;,;"],
        ["X-Empty", ":", ""],
        ["Subject", ":", ""],
        ["X-List", ": ", "a, b,c ,  d"]])))
    add("Record-Route of a proxy before", req("INVITE", lambda r: r.headers.insert(
        1, ["Record-Route", ": ", "<sip:p1.example.com;lr>, <sip:[2001:db8::2];lr;x=1>"])))
    add("a Route to the gateway", req("MESSAGE", lambda r: r.headers.insert(
        1, ["Route", ": ", "<sip:%s:5060;lr;unknownwith=value;unknown-no-value>" % GATEWAY])))
    add("no Content-Length", req("MESSAGE", lambda r: setattr(r, "length", None)))
    add("bytes after the body", req("MESSAGE", lambda r: (setattr(r, "length", "Content-Length: 16"),
                                                         setattr(r, "body", r.body + "INVITE sip:x SIP/2.0\r\n"))))
    add("Content-Type parameters", req("MESSAGE", setv("content-type", 'text/plain ; charset=UTF-8;x="a;b"')))
    add("Max-Forwards with leading zeros", req("MESSAGE", setv("max-forwards", "0068")))
    add("header order", req("OPTIONS", lambda r: r.headers.reverse() or r.headers.insert(
        0, r.headers.pop([kind(h[0]) for h in r.headers].index("via")))))

    out = [Case("grammar: " + name, r.render(), "pass") for name, r in cases]
    out += [Case("RFC 4475 " + name, text, "pass") for name, text in torture()]
    return out


def big():
    """Legal requests of more than 1,300 bytes: a long body, a long SDP, a
    long header."""
    m = base("MESSAGE", 0)
    m.body = "".join("line %04d of a long message\r\n" % i for i in range(60))
    i = base("INVITE", 0)
    i.body = SDP + "".join("a=x-filler:%04d %s\r\n" % (n, "f" * 40) for n in range(40))
    h = base("MESSAGE", 0)
    h.headers.append(["X-Long", ": ", ", ".join("item-%03d" % n for n in range(150))])
    return [Case("big: " + name, r.render(), "pass") for name, r in (
        ("long body", m), ("long SDP", i), ("long header", h))]


def torture():
    """RFC 4475's well-formed requests (3.1.1), their addresses moved to
    the test's: the caller's Via on top, routed Request-URIs at the gateway."""
    def length(body):
        return len(body.encode() if isinstance(body, str) else body)

    via = "SIP/2.0/UDP %s;rport;branch=" % CALLER
    wsinv = ("INVITE sip:9vivekg@" + GATEWAY + ";unknownparam SIP/2.0\r\n"
             "TO :\r\n sip:9vivekg@chair-dnrc.example.com ;   tag    = 1918181833n\r\n"
             "from   : \"J Rosenberg \\\\\\\"\"       <sip:jdrosen@example.com>\r\n  ;\r\n  tag = 98asjd8\r\n"
             "MaX-fOrWaRdS: 0068\r\n"
             "Call-ID: oracle-0-wsinv.ndaksdj@192.0.2.1\r\n"
             "Content-Length   : @LEN@\r\n"
             "cseq: 0009\r\n  INVITE\r\n"
             "Via  : SIP  /   2.0\r\n /UDP\r\n    " + CALLER + ";rport;branch=390skdjuw\r\n"
             "s :\r\n"
             "NewFangledHeader:   newfangled value\r\n continued newfangled value\r\n"
             "UnknownHeaderWithUnusualValue: ;;,,;;,;\r\n"
             "Content-Type: application/sdp\r\n"
             "Route:\r\n <sip:" + GATEWAY + ":5060;lr;unknownwith=value;unknown-no-value>\r\n"
             "v:  SIP  / 2.0  / TCP     spindle.example.com   ;\r\n  branch  =   z9hG4bK9ikj8  ,\r\n"
             " SIP  /    2.0   / UDP  192.168.255.111   ; branch=\r\n z9hG4bK30239\r\n"
             "m:\"Quoted string \\\"\\\"\" <sip:jdrosen@example.com> ; newparam =\r\n      newvalue ;\r\n"
             "  secondparam ; q = 0.33\r\n\r\n").replace("@LEN@", str(length(SDP))) + SDP
    intmeth_method = "!interesting-Method0123456789_*+`.%indeed'~"
    intmeth = ((intmeth_method + " sip:91_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*:&it+has=1,weird!*pas$wo~d_too."
                "(doesn't-it)@" + GATEWAY + " SIP/2.0\r\n"
                "Via: " + via + "z9hG4bK-.!%66*_+`'~\r\n"
                "To: \"BEL:\\\x07 NUL:\\\x00 DEL:\\\x7f\" <sip:1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*@example.com>\r\n"
                "From: token1~` token2'+_ token3*%!.- <sip:mundane@example.com>;fromParam''~+*_!.-%="
                "\"\u0440\u0430\u0431\u043e\u0442\u0430\u044e\u0449\u0438\u0439\";tag=_token~1'+`*%!-.\r\n"
                "Call-ID: oracle-0-intmeth.word%ZK-!.*_+'@word`~)(><:\\/\"][?}{\r\n"
                "CSeq: 139122385 " + intmeth_method + "\r\n"
                "Max-Forwards: 255\r\n"
                "extensionHeader-!.%*+_`'~: \u5927\u505c\u96fb\r\n"
                "Content-Length: 0\r\n\r\n").encode())
    esc01 = ("INVITE sip:9sips%3Auser%40example.com@" + GATEWAY + " SIP/2.0\r\n"
             "To: sip:%75se%72@example.com\r\n"
             "From: <sip:I%20have%20spaces@example.net>;tag=938\r\n"
             "Max-Forwards: 87\r\n"
             "i: oracle-0-esc01.239409asdfakjkn23onasd0-3234\r\n"
             "CSeq: 234234 INVITE\r\n"
             "Via: " + via + "z9hG4bKkdjuw\r\n"
             "C: application/sdp\r\n"
             "Contact:\r\n  <sip:cal%6Cer@host5.example.net;%6C%72;n%61me=v%61lue%25%34%31>\r\n"
             "Content-Length: @LEN@\r\n\r\n").replace("@LEN@", str(length(SDP))) + SDP
    escnull = ("REGISTER sip:" + NEXT_HOP + " SIP/2.0\r\n"
               "To: sip:null-%00-null@example.com\r\n"
               "From: sip:null-%00-null@example.com;tag=839923423\r\n"
               "Max-Forwards: 70\r\n"
               "Call-ID: oracle-0-escnull.39203ndfvkjdasfkq3w4otrq0adsfdfnavd\r\n"
               "CSeq: 14398234 REGISTER\r\n"
               "Via: " + via + "z9hG4bKkdjuw\r\n"
               "Contact: <sip:%00@host5.example.com>\r\n"
               "Contact: <sip:%00%00@host5.example.com>\r\n"
               "L:0\r\n\r\n")
    esc02 = ("RE%47IST%45R sip:9registrar@" + GATEWAY + " SIP/2.0\r\n"
             "To: \"%Z%45\" <sip:resource@example.com>\r\n"
             "From: \"%Z%45\" <sip:resource@example.com>;tag=f232jadfj23\r\n"
             "Call-ID: oracle-0-esc02.asdfnqwo34rq23i34jrjasdcnl23nrlknsdf\r\n"
             "Via: " + via + "z9hG4bK209%fzsnel234\r\n"
             "CSeq: 29344 RE%47IST%45R\r\n"
             "Max-Forwards: 70\r\n"
             "Contact: <sip:alias1@host1.example.com>\r\n"
             "C%6Fntact: <sip:alias2@host2.example.com>\r\n"
             "Contact: <sip:alias3@host3.example.com>\r\n"
             "l: 0\r\n\r\n")
    lwsdisp = ("OPTIONS sip:9user@" + GATEWAY + " SIP/2.0\r\n"
               "To: sip:user@example.com\r\n"
               "From: caller<sip:caller@example.com>;tag=323\r\n"
               "Max-Forwards: 70\r\n"
               "Call-ID: oracle-0-lwsdisp.1234abcd@funky.example.com\r\n"
               "CSeq: 60 OPTIONS\r\n"
               "Via: " + via + "z9hG4bKkdjuw\r\n"
               "l: 0\r\n\r\n")
    long_value = "very" * 500
    longreq = ("INVITE sip:9user@" + GATEWAY + " SIP/2.0\r\n"
               "To: \"I have a user name of " + "extreme" * 20 + " proportion\"<sip:user@example.com:6000;"
               "unknownparam1=very" + long_value + "value;longparam" + "name" * 30 + "=shortvalue;"
               "very" + "long" * 40 + "ParameterNameWithNoValue>\r\n"
               "F: sip:" + "amazinglylongcallername" * 8 + "@example.net;tag=12" + "982" * 100 + "424;"
               "unknownheaderparam" + "name" * 30 + "=unknowheaderparamvalue" + "value" * 30 + ";"
               "unknownValuelessparamname" + "name" * 30 + "\r\n"
               "Call-ID: oracle-0-longreq." + "onereallyreallyreallyreallylongcallid" * 12 + "\r\n"
               "CSeq: 3882340 INVITE\r\n"
               "Unknown-" + "Long" * 30 + "-Name: unknown-" + "long" * 30 + "-value; unknown-" + "long" * 30 +
               "-parameter-name = unknown-" + "long" * 30 + "-parameter-value\r\n"
               "Via: " + via + "z9hG4bK-long-" + "branch" * 30 + "\r\n"
               + "".join("Via: SIP/2.0/TCP sip%d.example.com;branch=z9hG4bK-%d\r\n" % (i, i) for i in range(33)) +
               "Max-Forwards: 69\r\n"
               "Record-Route: " + ", ".join("<sip:%d.example.com;lr>" % i for i in range(30)) + "\r\n"
               "Contact: \"" + "contact " * 30 + "\" <sip:" + "amazinglylongcallername" * 8 + "@host5.example.net>\r\n"
               "Content-Type: application/sdp\r\n"
               "l: @LEN@\r\n\r\n").replace("@LEN@", str(length(SDP))) + SDP
    dblreq = ("REGISTER sip:" + NEXT_HOP + " SIP/2.0\r\n"
              "To: sip:j.user@example.com\r\n"
              "From: sip:j.user@example.com;tag=43251j3j324\r\n"
              "Max-Forwards: 8\r\n"
              "I: oracle-0-dblreq.0ha0isndaksdj99sdfafnl3lk233412\r\n"
              "Contact: sip:j.user@host.example.com\r\n"
              "CSeq: 8 REGISTER\r\n"
              "Via: " + via + "z9hG4bKkdjuw23492\r\n"
              "Content-Length: 0\r\n\r\n"
              "INVITE sip:joe@example.com SIP/2.0\r\n"
              "t: sip:joe@example.com\r\n"
              "From: sip:caller@example.net;tag=141334\r\n"
              "Max-Forwards: 8\r\n"
              "Call-ID: dblreq.0ha0isnda977644900765@192.0.2.15\r\n"
              "CSeq: 8 INVITE\r\n"
              "Via: SIP/2.0/UDP 192.0.2.15;branch=z9hG4bKkdjuw380234\r\n"
              "Content-Type: application/sdp\r\n"
              "Content-Length: @LEN@\r\n\r\n").replace("@LEN@", str(length(SDP))) + SDP
    semiuri = ("OPTIONS sip:9user;par=u%40example.net@" + GATEWAY + " SIP/2.0\r\n"
               "To: sip:j_user@example.com\r\n"
               "From: sip:caller@example.org;tag=33242\r\n"
               "Max-Forwards: 3\r\n"
               "Call-ID: oracle-0-semiuri.0ha0isndaksdj\r\n"
               "CSeq: 8 OPTIONS\r\n"
               "Accept: application/sdp, application/pkcs7-mime,\r\n"
               "        multipart/mixed, multipart/signed,\r\n"
               "        message/sip, message/sipfrag\r\n"
               "Via: " + via + "z9hG4bKkdjuw\r\n"
               "l: 0\r\n\r\n")
    transports = ("OPTIONS sip:9user@" + GATEWAY + " SIP/2.0\r\n"
                  "To: sip:user@example.com\r\n"
                  "From: <sip:caller@example.com>;tag=323\r\n"
                  "Max-Forwards: 70\r\n"
                  "Call-ID:  oracle-0-transports.kijh4akdnaqjkwendsasfdj\r\n"
                  "Accept: application/sdp\r\n"
                  "CSeq: 60 OPTIONS\r\n"
                  "Via: " + via + "z9hG4bKkdjuw\r\n"
                  "Via: SIP/2.0/SCTP t2.example.com;branch=z9hG4bKklasjdhf\r\n"
                  "Via: SIP/2.0/TLS t3.example.com;branch=z9hG4bK2980unddj\r\n"
                  "Via: SIP/2.0/UNKNOWN t4.example.com;branch=z9hG4bKasd0f3en\r\n"
                  "Via: SIP/2.0/TCP t5.example.com;branch=z9hG4bK0a9idfnee\r\n"
                  "l: 0\r\n\r\n")
    signature = bytes(range(256))
    parts = (b"--7a9cbec02ceef655\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: binary\r\n\r\n"
             b"Hello\r\n--7a9cbec02ceef655\r\nContent-Type: application/octet-stream\r\n"
             b"Content-Transfer-Encoding: binary\r\n\r\n" + signature + b"\r\n--7a9cbec02ceef655--\r\n")
    mpart01 = ("MESSAGE sip:9kumiko@" + GATEWAY + " SIP/2.0\r\n"
               "Via: " + via + "z9hG4bK-d8754z-22940f5daa0f4f5a-1---d8754z-\r\n"
               "Max-Forwards: 70\r\n"
               "To: <sip:kumiko@example.org>\r\n"
               "From: <sip:fluffy@example.com>;tag=2fb0dcc9\r\n"
               "Call-ID: oracle-0-3d9485ad0c49859b@Zmx1ZmZ5LW1hYy0xNi5sb2NhbA..\r\n"
               "CSeq: 1 MESSAGE\r\n"
               "Content-Transfer-Encoding: binary\r\n"
               "Content-Type: multipart/mixed;boundary=7a9cbec02ceef655\r\n"
               "Date: Sat, 15 Oct 2005 04:44:56 GMT\r\n"
               "User-Agent: SIPimp.org/0.2.5 (curses)\r\n"
               "Content-Length: %d\r\n\r\n" % len(parts)).encode() + parts
    return [("wsinv", wsinv), ("intmeth", intmeth), ("esc01", esc01), ("escnull", escnull), ("esc02", esc02),
            ("lwsdisp", lwsdisp), ("longreq", longreq), ("dblreq", dblreq), ("semiuri", semiuri),
            ("transports", transports), ("mpart01", mpart01)]


# ---- mutations ----
# Each takes a request and a random source and changes the request, or
# returns False where it does not apply.

TOKEN = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.!%*_+`'~"
WORD = TOKEN + "()<>:\\\"/[]?{}"


def rnd_token(rng, chars=TOKEN, n=(1, 12)):
    return "".join(rng.choice(chars) for _ in range(rng.randint(*n)))


def legal_compact(r, rng):
    for h in r.headers:
        if kind(h[0]) in COMPACT and rng.random() < 0.5:
            h[0] = COMPACT[kind(h[0])]


def legal_case(r, rng):
    for h in r.headers:
        if rng.random() < 0.5:
            h[0] = "".join(c.upper() if rng.random() < 0.5 else c.lower() for c in h[0])


def legal_colon(r, rng):
    for h in r.headers:
        h[1] = rng.choice([":", ": ", " : ", "\t:\t", ":   ", ":\r\n "])


def fold_at_blanks(value, rng):
    """Folds a value at one of its blanks that lie outside <...>."""
    spots, depth = [], 0
    for i, c in enumerate(value):
        depth += c == "<"
        depth -= c == ">"
        if c == " " and depth == 0 and (i == 0 or value[i - 1] != "\\"):
            spots.append(i)
    if not spots:
        return None
    i = rng.choice(spots)
    return value[:i] + rng.choice(["\r\n ", "\r\n\t", "\r\n   "]) + value[i + 1:]


def legal_fold(r, rng):
    hs = [h for h in r.headers if " " in h[2]]
    if not hs:
        return False
    h = rng.choice(hs)
    folded = fold_at_blanks(h[2], rng)
    if folded is None:
        return False
    h[2] = folded


def legal_blanks(r, rng):
    """White space around ';' '=' (SEMI, EQUAL) in the parameters of a
    name-addr or Via, and around the Via's '/' and ':'."""
    h = r.find(rng.choice(["from", "to", "via", "contact"]))
    if not h:
        return False
    v = h[2]
    gt = v.rfind(">")
    head, params = (v[:gt + 1], v[gt + 1:]) if gt >= 0 else ("", v)
    params = params.replace(";", rng.choice([" ;", "; ", " ; ", "\t;"])).replace("=", rng.choice([" =", "= ", " = "]))
    if kind(h[0]) == "via":
        params = params.replace("/", rng.choice([" / ", "/ ", " /"]), 2)
    h[2] = head + params


def legal_display(r, rng):
    h = r.find(rng.choice(["from", "to"]))
    v = h[2]
    at = v.find("<")
    if at < 0:
        return False
    name = rng.choice(['"Al\\"ice"', '"A\\\\B"', "Alice%", "Al ice", '"\u00dcn\u00efc\u00f6d\u00e9 \u540d"', '""',
                       "", "Bob  Smith", '"a\\\tb"', "token1~` token2'+_", '"%Z%45"', '"<sip:x@y>"'])
    h[2] = name + rng.choice([" ", "  ", ""] if name.endswith('"') or not name else [" ", "  "]) + v[at:]


def legal_ipv6(r, rng):
    h = r.find("contact")
    if not h:
        return False
    h[2] = rng.choice(["<sip:alice@[2001:db8::10]:5070>", "<sip:alice@[::1]>", "<sip:alice@[2001:DB8:0:0:0:0:0:1]>",
                       "<sip:alice@[::ffff:127.0.0.1]:5070;transport=udp>"])


def legal_valueless(r, rng):
    h = r.find(rng.choice(["from", "to", "contact", "via"]))
    if not h:
        return False
    h[2] += ";" + rnd_token(rng, TOKEN.replace("%", ""), (1, 8))


def legal_quoted_param(r, rng):
    h = r.find(rng.choice(["from", "to", "contact", "via"]))
    if not h:
        return False
    h[2] += ';%s="%s"' % (rnd_token(rng, TOKEN.replace("%", ""), (1, 6)),
                          rng.choice(["a b", "<urn:uuid:f81d4fae>", "x;y,z", "\\\"q\\\"", "", "\u00e9"]))


def legal_unknown(r, rng):
    name = rng.choice(["X-Foo", "NewFangledHeader", "P-Whatever", "Unknown-!%*_+`'~", "Subject", "Organization",
                       "User-Agent", "X-Auth"])
    value = rng.choice(["bar", "", "a, b, c", ";;,,;;,;", "newfangled value\r\n continued", "\u00e9t\u00e9",
                        "<sip:x@y>;p=1", "Digest nonsense", "  spaced   out  ", "(comment) text"])
    r.headers.insert(rng.randint(1, len(r.headers)), [name, rng.choice([": ", ":"]), value])


def legal_tag(r, rng):
    h = r.find("from")
    if ";tag=" not in h[2]:
        return False
    h[2] = h[2][:h[2].index(";tag=")] + ";tag=" + rnd_token(rng)


def legal_branch(r, rng):
    h = r.find("via")
    v = h[2]
    if ";branch=" not in v:
        return False
    a = v.index(";branch=") + 8
    b = v.find(";", a)
    b = len(v) if b < 0 else b
    h[2] = v[:a] + "z9hG4bK" + rnd_token(rng) + v[b:]


def legal_callid(r, rng):
    h = r.find("call-id")
    v = h[2]
    mark = v.split("@")[0]
    h[2] = mark + "." + rnd_token(rng, WORD, (0, 8)) + rng.choice(["", "@" + rnd_token(rng, WORD, (1, 10))])


def legal_cseq(r, rng):
    h = r.find("cseq")
    h[2] = rng.choice(["0", "2147483647", "00001", "42", "1"]) + rng.choice([" ", "  ", "\t"]) + r.method


def legal_addr_spec(r, rng):
    h = r.find(rng.choice(["from", "to"]))
    v = h[2]
    a, b = v.find("<"), v.find(">")
    if a < 0:
        return False
    uri = v[a + 1:b]
    if any(c in uri for c in ";,?"):
        return False
    h[2] = uri + v[b + 1:]


def legal_uri(r, rng):
    h = r.find(rng.choice(["from", "to", "contact"]))
    if not h or "<sip:" not in h[2]:
        return False
    v = h[2]
    if rng.random() < 0.5:
        v = v.replace("<sip:alice@", "<sip:%61li%63e@", 1)
    b = v.index(">")
    h[2] = v[:b] + rng.choice([";transport=udp", ";user=phone", ";lr", ";x=%41", "?Subject=a%20b", ";maddr=127.0.0.1",
                               ";a=b;c"]) + v[b:]


def legal_unknown_auth(r, rng):
    r.headers.append([rng.choice(["Authorization", "Proxy-Authorization"]), ": ",
                      rng.choice(["NoOneKnowsThisScheme opaque-data=here", "Basic YWxhZGRpbjpvcGVuc2VzYW1l",
                                  "Foo a=b, c=\"d e\""])])


def legal_no_length(r, rng):
    r.length = None


def legal_max_forwards(r, rng):
    r.find("max-forwards")[2] = rng.choice(["070", "69", " 70", "255"])


def legal_shuffle(r, rng):
    via = r.headers.pop(0)
    rng.shuffle(r.headers)
    r.headers.insert(0, via)


def legal_empty(r, rng):
    r.headers.append([rng.choice(["Subject", "Organization", "X-Nothing"]), rng.choice([":", ": "]), ""])


def legal_second_via(r, rng):
    h = r.find("via")
    h[2] += rng.choice([",", ", ", " ,\r\n "]) + "SIP/2.0/UDP %s;branch=z9hG4bKprev%d" % (
        rng.choice(["10.9.9.9:5060", "proxy.example.com", "[2001:db8::5]"]), rng.randint(0, 99))


def legal_content_type(r, rng):
    h = r.find("content-type")
    if not h:
        return False
    h[2] += rng.choice([";charset=UTF-8", ' ; x = "y;z"', ";a=b;c=d"])


LEGAL = [legal_compact, legal_case, legal_colon, legal_fold, legal_blanks, legal_display, legal_ipv6,
         legal_valueless, legal_quoted_param, legal_unknown, legal_tag, legal_branch, legal_callid, legal_cseq,
         legal_addr_spec, legal_uri, legal_unknown_auth, legal_no_length, legal_max_forwards, legal_shuffle,
         legal_empty, legal_second_via, legal_content_type]


def illegal_branch(r, rng):
    h = r.find("via")
    h[2] = h[2].replace(";branch=z9hG4bK", ";branch=z9hG4bK" + rng.choice(["-a=b", '"x', "a b"[:2] + "=", "x\"y\""]), 1)


def illegal_host(r, rng):
    h = r.find(rng.choice(["from", "to"]))
    h[2] = h[2].replace("@127.0.0.1", rng.choice(["@\t27.0.0.1", "@127.0.0 .1", "@<127.0.0.1", "@127..0.1"]), 1)


def illegal_space_in_uri(r, rng):
    h = r.find(rng.choice(["from", "to", "contact"]))
    if not h or "sip:" not in h[2]:
        return False
    h[2] = h[2].replace("sip:", "sip:al ice", 1)


def illegal_angle(r, rng):
    h = r.find(rng.choice(["from", "to", "contact"]))
    if not h or ">" not in h[2]:
        return False
    h[2] = h[2].replace(">", rng.choice([">>", ""]), 1)


def illegal_quote(r, rng):
    h = r.find(rng.choice(["from", "to"]))
    at = h[2].find("<")
    if at < 0:
        return False
    h[2] = '"Alice ' + h[2][at:]


def illegal_control(r, rng):
    h = r.find(rng.choice(["from", "to"]))
    at = h[2].find("<")
    if at < 0:
        return False
    h[2] = rng.choice(['"Al\x01ice" ', "Al\x7fice ", '"Al\x00ice" ', "Al\x1bice "]) + h[2][at:]


def illegal_nul(r, rng):
    r.headers.insert(rng.randint(1, len(r.headers)), ["Subject", ": ", "a\x00b"])


def illegal_bare_cr(r, rng):
    h = r.find(rng.choice(["subject", "from", "to", "contact"])) or r.find("from")
    h[2] = h[2][:3] + "\r" + h[2][3:]


def illegal_escape(r, rng):
    h = r.find(rng.choice(["from", "to", "contact"]))
    if not h or "sip:alice" not in h[2] and "sip:9" not in h[2]:
        return False
    h[2] = h[2].replace("sip:", "sip:%" + rng.choice(["zz", "4x", "g1", "%"]), 1)


def illegal_cseq(r, rng):
    value = rng.choice(["1x " + r.method, "2147483648 " + r.method, "1 FOO", "-1 " + r.method, "1" + r.method])
    r.find("cseq")[2] = value
    # a number and a method still read
    r.answerable = value.startswith(("2147483648 ", "1 FOO"))


def illegal_max_forwards(r, rng):
    r.find("max-forwards")[2] = rng.choice(["7a", "-1", "", "256x"])


def illegal_route(r, rng):
    r.headers.insert(1, ["Route", ": ", rng.choice(["sip:%s:5060;lr" % GATEWAY, "<sip:%s:5060;lr" % GATEWAY])])


def illegal_content_type(r, rng):
    h = r.find("content-type")
    if not h:
        return False
    h[2] = rng.choice(["text", "text/", "text/plain;x", "text/plain;=y", "/plain"])


def illegal_content_length(r, rng):
    r.length = rng.choice(["Content-Length: abc", "Content-Length: 99999", "Content-Length: -1"])


def illegal_header_name(r, rng):
    r.headers.insert(rng.randint(1, len(r.headers)), [rng.choice(["X Bad", "X@Bad", "X(Bad)"]), ": ", "v"])


def illegal_no_colon(r, rng):
    r.headers.insert(rng.randint(1, len(r.headers)), ["NoColonHere", "", ""])


def illegal_tag(r, rng):
    h = r.find("from")
    if ";tag=" not in h[2]:
        return False
    h[2] = h[2].replace(";tag=", ";tag=" + rng.choice(["a@", "<x>", "a/b", "a b"]), 1)


ILLEGAL = [illegal_branch, illegal_host, illegal_space_in_uri, illegal_angle, illegal_quote, illegal_control,
           illegal_nul, illegal_bare_cr, illegal_escape, illegal_cseq, illegal_max_forwards, illegal_route,
           illegal_content_type, illegal_content_length, illegal_header_name, illegal_no_colon, illegal_tag]
UNANSWERABLE = {illegal_cseq, illegal_tag}


def mutations(count, seed=89, first=1):
    """count mutated requests, numbered from first; about one in four with
    one illegal change."""
    rng = random.Random(seed)
    out = []
    n = first
    while len(out) < count:
        method = rng.choice(["INVITE", "MESSAGE", "OPTIONS", "REGISTER"])
        r = base(method, n)
        done = []
        for op in rng.sample(LEGAL, rng.randint(1, 3)):
            if op(r, rng) is not False:
                done.append(op.__name__[6:])
        expect = "pass"
        if rng.random() < 0.25:
            op = rng.choice(ILLEGAL)
            if op(r, rng) is not False:
                done.append(op.__name__)
                # a request whose From tag or CSeq does not read cannot be answered
                expect = "drop" if op in UNANSWERABLE and not getattr(r, "answerable", False) else "400"
        if not done:
            continue
        out.append(Case("mutation %d: %s" % (n, " ".join(done)), r.render(), expect))
        n += 1
    return out


def numbered(cases, first):
    """The cases with their oracle-0 marks numbered from first on."""
    for i, c in enumerate(cases):
        c.text = c.text.replace(b"oracle-0", b"oracle-%d" % (first + i)).replace(b"z9hG4bK-o0;", b"z9hG4bK-o%d;" % (first + i))
        c.text = c.text.replace(b";tag=f0", b";tag=f%d" % (first + i))
        # a branch of its own: one the caller uses again is a retransmission
        c.text = c.text.replace(b";rport;branch=", b";rport;branch=z9hG4bKo%d-" % (first + i), 1)
    return cases
