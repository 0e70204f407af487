"""Cleaning engine text: secrets redacted, then URLs, whitespace squeezed,
cut to 300 code points. The expected texts are pinned first; a reference
written with the interpreter's `re` and `str.split` then checks the native
pipeline on generated text, on every case-fold variant of the key letters,
and on hostile input."""

import re
import sys
import threading
import tracemalloc

import pytest
from hypothesis import given, settings, strategies as st

from kelvo_mcp import explain

SECRET_PATTERN = '(kelvo_sk_\\w+|sk-[A-Za-z0-9_-]{8,}|Bearer\\s+\\S+|api[_-]?key\\s*[=:]\\s*\\S+)'
URL_PATTERN = 'https?://\\S+'
SECRETISH = re.compile(SECRET_PATTERN, re.IGNORECASE)
URL = re.compile(URL_PATTERN)
ELLIPSIS = "\u2026"


def reference(text):
    if not isinstance(text, str):
        return ""
    text = URL.sub("<url>", SECRETISH.sub("<redacted>", text))
    text = " ".join(text.split())
    return text[:300] + ELLIPSIS if len(text) > 300 else text


# -- the patterns and the cap ------------------------------------------------

def test_patterns_and_cap_are_the_module_constants():
    assert explain._DETAIL_MAX == 300
    assert explain._SECRETISH.pattern == SECRET_PATTERN
    assert explain._SECRETISH.flags & re.IGNORECASE
    assert explain._URL.pattern == URL_PATTERN
    assert not explain._URL.flags & re.IGNORECASE


@pytest.mark.parametrize("value", [None, 5, 3.5, True, ["sk-12345678"], {"a": 1}, b"sk-12345678"])
def test_anything_but_a_string_cleans_to_nothing(value):
    assert explain._clean(value) == ""


def test_cap_counts_code_points():
    assert explain._clean("a" * 300) == "a" * 300
    assert explain._clean("a" * 301) == "a" * 300 + ELLIPSIS
    astral = "\U0001f600" * 301
    assert explain._clean(astral) == astral[:300] + ELLIPSIS
    # The squeeze comes first: 300 code points once runs are one space.
    assert explain._clean("a  " * 150) == ("a " * 150).strip()


def test_whitespace_is_the_interpreters_set():
    assert explain._clean("\x1c a\x1d\x1e\x1fb\x85c\u3000\u2028d \t\n") == "a b c d"
    assert explain._clean("a\u200bb") == "a\u200bb"


# -- the credential corpus ---------------------------------------------------

CORPUS = [
    # the engine's own key prefix, then word characters (Unicode ones too)
    ("key kelvo_sk_abc123 leaked", "key <redacted> leaked"),
    ("KELVO_SK_ABC", "<redacted>"),
    ("xkelvo_sk_a.", "x<redacted>."),
    ("kelvo_sk_abc-def", "<redacted>-def"),
    ("kelvo_sk_\u00e9\u00df\u6f22\u5b57 ok", "<redacted> ok"),
    ("kelvo_sk_ alone", "kelvo_sk_ alone"),
    ("kelvo_sk_\n\nabc", "kelvo_sk_ abc"),
    # sk- keys: 8 key characters or more, none with 7
    ("sk-1234567", "sk-1234567"),
    ("sk-12345678", "<redacted>"),
    ("sk-1234567 8", "sk-1234567 8"),
    ("sk-abc_DEF-1234 rest", "<redacted> rest"),
    ("SK-ABCDEFGH", "<redacted>"),
    ("task-12345678", "ta<redacted>"),
    ("sk-1234567\u00e9890", "sk-1234567\u00e9890"),
    ("sk-12345678\u00e9", "<redacted>\u00e9"),
    # Bearer tokens, whatever the whitespace between
    ("Authorization: Bearer abc.def.ghi", "Authorization: <redacted>"),
    ("bearer   tok more", "<redacted> more"),
    ("BEARER\n\t\u3000\u2028tok", "<redacted>"),
    ("Bearer", "Bearer"),
    ("Bearer    ", "Bearer"),
    ("xBearer tok", "x<redacted>"),
    # api-key pairs, = or :, any letter case, optional whitespace
    ("api_key=abc def", "<redacted> def"),
    ("API-KEY: abc", "<redacted>"),
    ("apikey = abc", "<redacted>"),
    ("Api_Key:abc", "<redacted>"),
    ("x-api-key: v", "x-<redacted>"),
    ("api_key \x1c= \x85tok", "<redacted>"),
    ("api_key =\u200btok", "<redacted>"),
    ("api key=v", "api key=v"),
    ("api_key=", "api_key="),
    ("api_key:    ", "api_key:"),
    # keys inside URLs: redacted first, then the whole URL is one <url>
    ("see https://kelvo.dev/x?api_key=abc now", "see <url> now"),
    ("https://user:sk-12345678@host/p", "<url>"),
    ("at http://h/kelvo_sk_abc.", "at <url>"),
    ("token=Bearer https://x.y", "token=<redacted>"),
    # URL scheme is case-sensitive and needs something after it
    ("HTTPS://KELVO.DEV/x Http://a", "HTTPS://KELVO.DEV/x Http://a"),
    ("http:// x https://", "http:// x https://"),
    ("(https://a.b/c) hhttp://d", "(<url> h<url>"),
    ("httpss://a https//a ftp://a", "httpss://a https//a ftp://a"),
    # a URL runs through a secret inside it, past the whitespace the secret took
    ("http://x/Bearer abc def", "<url> def"),
    ("apikey=http://x y", "<redacted> y"),
    ("ahttp://b https://\u3000a https://a\u2028b", "a<url> https:// a <url> b"),
    # case folds the interpreter's engine applies
    ("\u212aelvo_sk_x", "<redacted>"),
    ("\u017fk-12345678", "<redacted>"),
    ("sk-\u212a\u212a\u212a\u212a\u017f\u017f\u0130\u0131", "<redacted>"),
    ("ap\u0130_key=x", "<redacted>"),
    ("ap\u0131-key:x", "<redacted>"),
    ("be\u0430rer x", "be\u0430rer x"),
]


@pytest.mark.parametrize("text,expected", CORPUS)
def test_credential_corpus(text, expected):
    assert reference(text) == expected  # the corpus itself is right
    assert explain._clean(text) == expected


@pytest.mark.parametrize("wide", ["", "\u00e9", "\u6f22", "\U0001f600"])
def test_one_pass_at_every_width(wide):
    # The same scan over 1-, 2- and 4-byte texts: a URL running through a
    # secret, mixed whitespace runs, secrets beside a wide letter, the cap.
    text = (wide + " see https://x/" + wide + "Bearer t" + wide + " \u3000\t next sk-12345678" + wide + "  ") * 12
    assert explain._clean(text) == reference(text)
    assert explain._clean(text[:150]) == reference(text[:150])


def test_secret_straddling_the_cap_is_redacted_whole():
    text = "a" * 295 + " sk-12345678abcdef"
    assert explain._clean(text) == "a" * 295 + " <red" + ELLIPSIS
    bearer = "x" * 298 + " Bearer" + " " * 1000 + "tok"
    assert explain._clean(bearer) == "x" * 298 + " <" + ELLIPSIS
    pair = "y" * 299 + " api_key" + "\u3000" * 50 + "=" + "\n" * 50 + "s3cr3t"
    assert explain._clean(pair) == "y" * 299 + " " + ELLIPSIS


def test_secret_after_long_whitespace_run():
    text = "\n" * 500_000 + "Bearer tok" + " " * 500_000
    assert explain._clean(text) == "<redacted>"


# -- properties against the reference --------------------------------------

FRAGMENTS = [
    "kelvo_sk_", "sk-", "Bearer", "bearer", "api", "_", "-", "key", "KEY", "=", ":",
    "http://", "https://", "HTTP://", "h", "s", "k", "abc", "12345678", "x/y?z",
    " ", "  ", "\t", "\n", "\u3000", "\x85", "\x1c", "\u200b", "\u212a", "\u017f",
    "\u0130", "\u0131", "\u00e9", "\u6f22", "\U0001f600", "\ud800", ".", "<", ">",
]


@settings(max_examples=400, deadline=None)
@given(st.lists(st.sampled_from(FRAGMENTS), max_size=40))
def test_matches_reference_on_fragments(parts):
    text = "".join(parts)
    assert explain._clean(text) == reference(text)


@settings(max_examples=150, deadline=None)
@given(st.lists(st.sampled_from(FRAGMENTS + ["a" * 37, "sk-" + "k" * 90]), min_size=1, max_size=30),
       st.integers(min_value=1, max_value=12))
def test_matches_reference_around_the_cap(parts, repeat):
    text = "".join(parts) * repeat
    assert explain._clean(text) == reference(text)


@settings(max_examples=200, deadline=None)
@given(st.text(max_size=400))
def test_matches_reference_on_any_text(text):
    assert explain._clean(text) == reference(text)


def _case_variants():
    """Every code point the interpreter's engine takes for one of the key
    letters when ignoring case."""
    everything = "".join(map(chr, range(sys.maxunicode + 1)))
    found = set(re.compile("[kelvosbarpiy]", re.IGNORECASE).findall(everything))
    return sorted(found)


@pytest.mark.exhaustive
def test_every_case_variant_of_the_key_letters():
    variants = _case_variants()
    assert "\u212a" in variants and "\u017f" in variants and "\u0130" in variants
    templates = ["kelvo_sk_x", "sk-abcdefgh", "Bearer t", "api_key=v", "apikey:v"]
    for template in templates:
        for j, letter in enumerate(template):
            if not letter.isalpha():
                continue
            for c in variants:
                if re.fullmatch(letter, c, re.IGNORECASE):
                    text = "x " + template[:j] + c + template[j + 1:] + " y"
                    assert explain._clean(text) == reference(text) == "x <redacted> y", (template, j, c)


# -- hostile input -----------------------------------------------------------

class LoudStr(str):
    def __str__(self):
        raise RuntimeError("no str")

    def __repr__(self):
        raise RuntimeError("no repr")


def test_str_subclass_is_cleaned_as_text():
    assert explain._clean(LoudStr("Bearer x  y")) == "<redacted> y"
    assert type(explain._clean(LoudStr("a"))) is str


def test_lone_surrogates_pass_through():
    assert explain._clean("\ud800 https://x \udfff sk-\udc00") == "\ud800 <url> \udfff sk-\udc00"


@pytest.mark.exhaustive
@pytest.mark.parametrize("tail", [
    ["api_key", "=", "v"], ["API-KEY", ":", "v"], ["apikey", "=v"], ["Bearer", "t"], ["https://h/Bearer", "t"],
    ["https://h/api_key", "=", "v"], ["sk-1234567", "8"], ["kelvo_sk_", "x"], ["x"],
    ["w" * 40 + "api_key", "=", "v"], ["w" * 40 + "Bearer", "t"],
])
def test_secrets_across_words_agree_wherever_a_long_body_is_read_to(tail):
    # A long body is cleaned a prefix of words at a time; a secret of up to
    # three words must come out the same at every place the prefix can end,
    # whatever whitespace separates its words, and when the words before it
    # shrink (URLs) or hold it back (a cap's worth of text in few words).
    leads = [(["w"], 320), (["https://u"], 260), (["w" * 97], 40)]
    leads += [(["https://" + "u" * k], 70) for k in range(1, 7)]  # about a cap's worth left of a window
    for lead, most in leads:
        for sep in (" ", "\n\u3000"):
            for n in range(most):
                words = lead * n + tail + ["z"] * 40
                text = sep.join(words)
                assert explain._clean(text) == reference(text), (lead[0][:9], repr(sep), n)


@pytest.mark.parametrize("secret", ["sk-12345678", "SK-abcdefgh9", "kelvo_sk_a", "api_key=v", "apikey:v",
                                    "https://h", "http://", "x"])
def test_secrets_where_a_long_word_is_cut_agree(secret):
    # A body without whitespace is read a piece of a word at a time; a secret
    # or URL at any place around where the piece ends comes out as in the
    # whole text, and so does one taking the long word as its value.
    # The last lead shrinks to "<url>"s so that the cut lands just past the cap.
    for lead in ("", "Bearer ", "api_key = ", "a " * 200, ("https://" + "u" * 24 + " ") * 11):
        for at in range(540, 680):  # where the secret begins: the first cut is near 600
            text = lead + "w" * (at - len(lead)) + secret + "z" * 3000
            assert explain._clean(text) == reference(text), (lead[:9], at)
            text = lead + "https://h/" + "w" * (at - len(lead) - 10) + secret + "z" * 3000
            assert explain._clean(text) == reference(text), (lead[:9], at)


def test_megabyte_bodies():
    big = "a" * 1_000_000
    assert explain._clean(big + " sk-12345678") == "a" * 300 + ELLIPSIS
    assert explain._clean("https://" + big) == "<url>"
    assert explain._clean("sk-" + "A" * 1_000_000) == "<redacted>"
    mixed = ("word https://h/x?api_key=k  Bearer t\n" * 30_000)
    assert explain._clean(mixed) == reference(mixed)


def test_threads_agree():
    texts = [("t%d Bearer x https://a/%d " % (i, i)) * 40 for i in range(8)]
    expected = [reference(t) for t in texts]
    errors = []

    def worker():
        for _ in range(200):
            for t, e in zip(texts, expected):
                if explain._clean(t) != e:
                    errors.append(t)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors


def test_no_leak_on_repeated_calls():
    text = "api_key=x https://a/b Bearer y " * 20
    for _ in range(200):
        explain._clean(text)
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    for _ in range(5000):
        explain._clean(text)
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    assert after - before < 64_000
