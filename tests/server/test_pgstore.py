"""The store on PostgreSQL beyond what every backend promises: its schema
kept in `meta` (created, upgraded in one transaction, a newer or foreign one
refused), a password never shown, the database stopped under load and
started again with no server restarted, and a call run again when the
database gives its transaction up."""

import json
import pathlib
import time

import httpx
import pytest

from kelvo_mcp.engine import pgschema
from kelvo_mcp.engine.canvas import open_store_engine
from kelvo_mcp.engine.embedded import EmbeddedEngine
from kelvo_mcp.engine.schema import SCHEMA_VERSION, StoreError
from kelvo_mcp.engine.backends import open_store
from kelvo_mcp.engine.stores import StoreConflict, shown

from engine_proc import run_engine_cli  # noqa: E402

P = {"block_type": "paragraph"}


def _sql(url, *statements):
    import psycopg

    with psycopg.connect(url, autocommit=True) as conn:
        return [conn.execute(s).fetchall() if s.lstrip().upper().startswith("SELECT") else conn.execute(s)
                for s in statements]


def _header(url):
    rows = dict(_sql(url, "SELECT key, value FROM meta WHERE key IN ('application_id', 'schema_version')")[0])
    return json.loads(rows["application_id"]), json.loads(rows["schema_version"])


def test_a_new_database_gets_the_schema_and_its_header_in_meta(pg_url):
    engine = open_store_engine(pg_url)
    try:
        assert engine.store.upgraded_from is None and len(engine.pages) > 0
    finally:
        engine.close()
    assert _header(pg_url) == (pgschema.APPLICATION_ID, SCHEMA_VERSION)
    # Blocks are text, never jsonb (which would reorder their keys).
    types = dict(_sql(pg_url, "SELECT column_name, data_type FROM information_schema.columns"
                              " WHERE table_name = 'pages' AND table_schema = current_schema()")[0])
    assert types["blocks"] == "text" and "jsonb" not in types.values()
    # Every schema step of the SQLite file has its PostgreSQL step.
    assert sorted(pgschema.STEPS) == list(range(1, SCHEMA_VERSION + 1))


@pytest.mark.parametrize("make, words", [
    (lambda url: _sql(url, "CREATE TABLE pages (id int)"),
     "holds a table 'pages' of another application, not a Kelvo engine store"),
    (lambda url: _sql(url, "CREATE TABLE meta (name text, size int)"),
     "holds a table 'meta' of another application, not a Kelvo engine store"),
    (lambda url: (open_store(url).close(),
                  _sql(url, f"UPDATE meta SET value = '{SCHEMA_VERSION + 1}' WHERE key = 'schema_version'")),
     f"was written by a newer kelvo-mcp (schema {SCHEMA_VERSION + 1}; this one reads schema {SCHEMA_VERSION}"),
])
def test_a_database_that_is_not_our_store_is_refused_in_one_line_and_left_alone(pg_url, make, words):
    make(pg_url)
    before = _sql(pg_url, "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()"
                          " ORDER BY 1")[0]
    with pytest.raises(StoreError) as err:
        open_store_engine(pg_url)
    assert words in str(err.value) and "\n" not in str(err.value)
    assert str(err.value).startswith(f"store {pg_url} ")
    if "newer" in words:
        run = run_engine_cli("--store", pg_url, "--listen", "127.0.0.1:0")
        assert run.returncode == 2 and words in run.stderr.splitlines()[-1]
    after = _sql(pg_url, "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()"
                         " ORDER BY 1")[0]
    assert after == before


def _store_at_schema_1(url):
    """A store as a first release on PostgreSQL would have left it: a doc of
    a name twice, a plain page."""
    import psycopg

    from kelvo_mcp.engine.pgstore import _Qmark

    marker = '{"__kelvo_agent_doc__": 1, "name": "rules", "kind": "skill", "v": 1}'
    with psycopg.connect(url, autocommit=True) as conn:
        q = _Qmark(conn)
        q.execute("BEGIN")
        pgschema.STEPS[1](q)
        q.executemany("INSERT INTO meta (key, value) VALUES (?, ?)",
                      [("canvas", '"agent_docs"'), ("identity", "{}"), ("seeded_from", '"canvas file old.json"'),
                       ("application_id", json.dumps(pgschema.APPLICATION_ID)), ("schema_version", "1")])
        q.executemany("INSERT INTO pages (page_id, title, approval, blocks) VALUES (?, ?, ?, ?)", [
            ("pg_0001", "plain", None, json.dumps([{**P, "text": "kept", "block_id": "b1", "order": 0}])),
            ("pg_0002", "rules", "approved", json.dumps([{**P, "text": marker, "block_id": "b2", "order": 0}])),
            ("pg_0003", "rules again", "none", json.dumps([{**P, "text": marker, "block_id": "b3", "order": 0}]))])
        q.execute("UPDATE meta SET value = '4' WHERE key = 'next_page'")
        q.execute("COMMIT")


def test_an_older_schema_is_upgraded_whole_or_not_at_all(pg_url, monkeypatch):
    _store_at_schema_1(pg_url)

    def half_done(conn):
        conn.execute("ALTER TABLE pages ADD COLUMN doc_name TEXT")
        raise RuntimeError("the machine went down mid-upgrade")

    monkeypatch.setitem(pgschema.STEPS, 2, half_done)
    with pytest.raises(RuntimeError):
        open_store(pg_url)
    # The DDL went back with the transaction.
    assert _header(pg_url)[1] == 1
    columns = _sql(pg_url, "SELECT column_name FROM information_schema.columns"
                           " WHERE table_name = 'pages' AND table_schema = current_schema()")[0]
    assert "doc_name" not in [r[0] for r in columns]
    monkeypatch.undo()
    engine = open_store_engine(pg_url)
    try:
        assert engine.store.upgraded_from == 1 and _header(pg_url)[1] == SCHEMA_VERSION
        assert [p.title for p in engine.pages] == ["plain", "rules", "rules again"]
        # The doc index the upgrade filled finds the doc in force: the first page of the name.
        saved = engine.save_doc("rules", [{**P, "text": "New."}])
        assert (saved["page_id"], saved["created"]) == ("pg_0002", False)
    finally:
        engine.close()
    with open_store(pg_url) as again:
        assert again.upgraded_from is None


def _password(pgpass):
    return pathlib.Path(pgpass).read_text().strip().rsplit(":", 1)[1]


def test_a_password_is_never_shown(pg_url, monkeypatch):
    import os
    import re
    import subprocess
    import sys

    from engine_proc import HOST

    assert shown("postgresql://kelvo:s3cret@db.example:5432/kelvo?password=other&sslmode=require") == \
        "postgresql://kelvo@db.example:5432/kelvo?sslmode=require"
    assert shown("/var/lib/kelvo/kelvo.db") == "/var/lib/kelvo/kelvo.db"
    secret = _password(os.environ["PGPASSFILE"])
    with_password = pg_url.replace("://kelvo@", f"://kelvo:{secret}@")
    monkeypatch.delenv("PGPASSFILE")  # the URL's password alone lets it in
    proc = subprocess.Popen([sys.executable, "-m", "kelvo_mcp.engine", "--store", with_password],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, "PYTHONPATH": str(HOST)})
    try:
        line = proc.stdout.readline()
        url = re.search(r"at (http://\S+)$", line)[1]
        assert httpx.get(f"{url}/canvases/agent_docs/pages", timeout=30).status_code == 200
    finally:
        proc.terminate()
        _, errors = proc.communicate(timeout=10)
    assert line.startswith(f"kelvo engine serving store {pg_url} at http://127.0.0.1:")
    assert secret not in line + errors
    run = run_engine_cli("--store", with_password.replace(secret, secret + "x"), "--listen", "127.0.0.1:0")
    assert run.returncode == 2 and "password authentication failed" in run.stderr
    assert secret not in run.stdout + run.stderr


class _GivingUp:
    """A store whose first `times` transactions the database gives up."""

    def __init__(self, store, times):
        self.store, self.left, self.tries = store, times, 0

    def transaction(self, write=False):
        self.tries += 1
        if self.left:
            self.left -= 1
            raise StoreConflict("the engine's store gave the transaction up (40001); nothing was written")
        return self.store.transaction(write)

    def __getattr__(self, name):
        return getattr(self.store, name)


def test_a_call_whose_transaction_is_given_up_runs_again_a_few_times(pg_url):
    store = open_store(pg_url)
    store.seed("agent_docs", {}, [], source="test")
    try:
        flaky = _GivingUp(store, 0)
        engine = EmbeddedEngine(store=flaky)
        flaky.left, flaky.tries = 2, 0
        made = engine.create_page("third time", [])
        assert flaky.tries == 3
        assert [p.title for p in engine.pages] == ["third time"]
        flaky.left = 99
        with pytest.raises(httpx.HTTPStatusError) as err:
            engine.get_page(made["page_id"])
        assert err.value.response.status_code == 503 and "gave the transaction up" in \
            err.value.response.json()["detail"]
        assert flaky.left == 99 - 3
    finally:
        store.close()


@pytest.mark.anyio
async def test_the_database_stopped_under_load_and_started_again(postgres, pg_url):
    """Calls and /readyz fail within 5 s while the database is down and
    succeed within 5 s of its return; no server restarts; every acknowledged
    write is kept."""
    pytest.importorskip("mcp")
    if postgres.folder is None:
        pytest.skip("the server is not ours to stop (KELVO_TEST_POSTGRES_URL)")
    import anyio
    from mcp import Client

    from http_host import Process

    open_store(pg_url).close()
    args = ("--store", pg_url, "--http", "127.0.0.1:0", "--stateless", "--shutdown-seconds", "1")
    with Process("kelvo_mcp.server", *args) as one, Process("kelvo_mcp.server", *args) as two:
        servers = (one, two)
        pids = [s.proc.pid for s in servers]
        calls, probes, done = [], [], anyio.Event()
        t0 = time.monotonic()

        async def agent(n):
            async with Client(servers[n % 2].url) as c:
                i = 0
                while not done.is_set():
                    sent = time.monotonic()
                    result = await c.call_tool("kelvo_page_edit", {"op": "create", "title": f"a{n}-{i}",
                                                                    "blocks": [{"text": "x"}]})
                    calls.append((n % 2, sent, time.monotonic(), result.is_error, f"a{n}-{i}",
                                  result.content[0].text))
                    i += 1
                    await anyio.sleep(0.05)

        async def probe(k):
            base = servers[k].url.rsplit("/", 1)[0]
            async with httpx.AsyncClient(timeout=30) as http:
                while not done.is_set():
                    sent = time.monotonic()
                    status = (await http.get(f"{base}/readyz")).status_code
                    probes.append((k, sent, time.monotonic(), status))
                    await anyio.sleep(0.2)

        async with anyio.create_task_group() as tg:
            for n in range(8):
                tg.start_soon(agent, n)
            for k in range(2):
                tg.start_soon(probe, k)
            await anyio.sleep(1.5)
            stopping = time.monotonic()
            await anyio.to_thread.run_sync(postgres.stop)
            stopped = time.monotonic()
            await anyio.sleep(5)
            starting = time.monotonic()
            await anyio.to_thread.run_sync(postgres.start)
            back = time.monotonic()
            await anyio.sleep(5.5)
            done.set()
        assert [s.proc.poll() for s in servers] == [None, None] and [s.proc.pid for s in servers] == pids

    def during(rows, start, end):
        return [r for r in rows if start <= r[1] and r[2] <= end]

    down = during(calls, stopped, starting)
    assert down and all(r[3] for r in down), "a call succeeded while the database was down"
    assert all(r[2] - r[1] < 5 for r in calls), max(r[2] - r[1] for r in calls)
    assert all("not available right now" in r[5] for r in down), {r[5] for r in down}
    assert all(r[2] - r[1] < 5 for r in probes)
    for k in range(2):
        mine = [r for r in calls if r[0] == k]
        # Down: the first failure within 5 s of the stop; back: everything sent 5 s after the return succeeds.
        assert min(r[2] for r in mine if r[3] and r[1] >= stopping) < stopped + 5
        assert all(not r[3] for r in mine if r[1] >= back + 5) and any(r[1] >= back + 5 for r in mine)
        ready = [r for r in probes if r[0] == k]
        assert any(r[3] == 503 for r in ready if stopped <= r[1] and r[2] <= stopped + 5)
        assert all(r[3] == 200 for r in ready if r[1] >= back + 5) and any(r[1] >= back + 5 for r in ready)
        assert all(r[3] == 200 for r in ready if r[2] < stopping)
    acknowledged = {r[4] for r in calls if not r[3]}
    engine = open_store_engine(pg_url)
    try:
        assert acknowledged <= {p.title for p in engine.pages}
    finally:
        engine.close()
    assert len(acknowledged) > 20 and time.monotonic() - t0 < 60
