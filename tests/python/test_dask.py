"""nerix.dask.render_batch on a LocalCluster of two worker processes on 127.0.0.1."""

import os
import signal
import subprocess
import threading
import tempfile
import shutil
import time

import distributed

import nerix
import nerix.dask
from support import (BIN, LOOPING, SAMPLE, TemporaryFolderTest, descendants_of, end_process, process_lives, slow_document,
                     wait_until)


class ClusterTest(TemporaryFolderTest):
    def setUp(self):
        super().setUp()
        # The workers' servers keep their named objects and session folders in folders of this
        # test's own, so that what a killed worker leaves behind can be seen.
        self.objects = tempfile.mkdtemp(prefix="nerix-python-objects-")
        self.addCleanup(shutil.rmtree, self.objects, True)
        self.temporary = tempfile.mkdtemp(prefix="nerix-python-tmp-")
        self.addCleanup(shutil.rmtree, self.temporary, True)
        saved = {name: os.environ.get(name) for name in ("XDG_RUNTIME_DIR", "TMPDIR")}
        self.addCleanup(_restore_environment, saved)
        os.environ["XDG_RUNTIME_DIR"] = self.objects
        os.environ["TMPDIR"] = self.temporary
        # Every listening socket on 127.0.0.1, dashboards included (None would mean port 8787 everywhere).
        self.cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                                dashboard_address="127.0.0.1:0",
                                                worker_dashboard_address="127.0.0.1:0")
        # A failure before the test runs skips tearDown: these still close the scheduler and workers
        # (after tearDown they find them closed already).
        self.addCleanup(self.cluster.close, timeout=30)
        self.client = distributed.Client(self.cluster, timeout="60s")
        self.addCleanup(self.client.close, timeout=30)
        self.worker_pids = set(self.client.run(os.getpid).values())

    def tearDown(self):
        workers = set(self.worker_pids) | set(self.client.run(os.getpid).values())
        servers = [pid for worker in workers for pid in descendants_of(worker) if _is_server(pid)]
        self.client.close(timeout=30)
        self.cluster.close(timeout=30)
        for pid in workers:
            end_process(pid)
        # The engines' servers end with the workers' teardown (or their client's end).
        left = [pid for pid in servers if not wait_until(lambda: not process_lives(pid), 5)]
        for pid in left:
            end_process(pid)
        super().tearDown()
        self.assertEqual(left, [], "servers left after the cluster closed")

    def nerix_leftovers(self, maker=None):
        """Named objects and session folders still there (of clients with pid maker)."""
        client = "nerix-client-%d-" % maker if maker else "nerix-"
        session = "nerix-session-%d-" % maker if maker else "nerix-session-"
        own = os.path.join(self.temporary, "nerix-%d" % os.geteuid())
        folders = os.listdir(own) if os.path.isdir(own) else []
        return ([name for name in os.listdir(self.objects) if name.startswith(client)] +
                [name for name in folders + os.listdir(self.temporary) if name.startswith(session)])


def _restore_environment(saved):
    for name, value in saved.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value


class Batches(ClusterTest):
    def test_batch_gives_nerix_render_files_and_each_documents_errors(self):
        pdf = self.pdf_of_sample()
        error = self.write("error.ps", b"%!PS\n72 72 moveto (one) show showpage\nnosuchop showpage\n")
        looping = self.write("loop.ps", LOOPING)
        output = os.path.join(self.folder, "out", "{name}-{page:02d}.png")
        results = {os.path.basename(result.path): result for result in nerix.dask.render_batch(
            self.client, [SAMPLE, pdf, error, looping], output=output, dpi=20, chunk_pages=1, timeout=3)}

        self.assertEqual(sorted(results), ["error.ps", "loop.ps", "sample.pdf", "sample.ps"])
        for document in (SAMPLE, pdf):
            expected = self.nerix_render_files(document, "-r", "20")
            result = results[os.path.basename(document)]
            self.assertEqual((result.errors, result.status, result.page_count), ([], 0, 3))
            self.assertEqual([number for number, _name in result.files], [1, 2, 3])
            for number, name in result.files:
                self.assertEqual(os.path.basename(name), "%s-%02d.png" % (os.path.basename(document), number))
                with open(name, "rb") as file:
                    self.assertEqual(file.read(), expected[number], name)
        self.assertEqual((results["error.ps"].pages, results["error.ps"].status), (1, 1))
        self.assertIn("undefined", results["error.ps"].errors[0])
        self.assertEqual((results["loop.ps"].pages, results["loop.ps"].status), (0, 1))
        self.assertIn("timeout", results["loop.ps"].errors[0])
        self.assertEqual([name for name in os.listdir(os.path.dirname(output)) if name.startswith(".")], [])


class KilledWorker(ClusterTest):
    def test_batch_completes_after_a_worker_is_killed_and_it_leaves_nothing(self):
        documents = [self.write("slow-%d.ps" % index, slow_document(5, 250)) for index in range(4)]
        output = os.path.join(self.folder, "out", "{stem}-{page}.png")
        batch = nerix.dask.render_batch(self.client, documents, output=output, dpi=20)
        # Started: the first result comes only once a document is done, so wait for a page file.
        first = []
        killed = {}

        def kill_a_busy_worker():
            for pid in self.worker_pids:
                servers = [child for child in descendants_of(pid) if _is_server(child)]
                if servers:
                    killed["worker"], killed["servers"] = pid, servers
                    os.kill(pid, signal.SIGKILL)
                    return True
            return False

        watcher_done = threading.Event()

        def watch():
            wait_until(lambda: watcher_done.is_set() or os.path.isdir(os.path.dirname(output)) and
                       os.listdir(os.path.dirname(output)), 60)
            wait_until(lambda: watcher_done.is_set() or kill_a_busy_worker(), 30)
        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            results = list(batch)
        finally:
            watcher_done.set()
            watcher.join(60)
        self.assertIn("worker", killed, "no worker was killed mid-batch")
        self.assertEqual(len(results), 4)
        for result in results:
            self.assertEqual((result.errors, result.pages), ([], 5), result.path)
            for _number, name in result.files:
                with open(name, "rb") as file:
                    data = file.read()
                self.assertTrue(data.startswith(b"\x89PNG") and data.endswith(b"IEND\xaeB`\x82"), name)
        self.assertEqual(sorted(os.listdir(os.path.dirname(output))),
                         sorted("slow-%d-%d.png" % (index, page) for index in range(4) for page in range(1, 6)))
        for server in killed["servers"]:
            self.assertTrue(wait_until(lambda: not process_lives(server), 5), "server %d of the killed worker runs" % server)
        self.assertTrue(wait_until(lambda: not self.nerix_leftovers(killed["worker"]), 5),
                        "left by the killed worker: %s" % self.nerix_leftovers(killed["worker"]))


def _run_batch(*arguments):
    """nerix-batch's run (returncode, stdout, stderr); the processes it
    started, a local cluster's workers and their servers, are ended by their
    pids if it does not end in time."""
    batch = subprocess.Popen([os.path.join(BIN, "nerix-batch"), *arguments], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        out, errors = batch.communicate(timeout=120)
    except BaseException:
        for pid in descendants_of(batch.pid) + [batch.pid]:
            end_process(pid)
        batch.communicate()
        raise
    return subprocess.CompletedProcess(batch.args, batch.returncode, out, errors)


def _tasks_running(dask_worker):
    plugin = dask_worker.plugins.get(nerix.dask.PLUGIN_NAME)
    return sum(plugin.running(batch) for batch in list(plugin._running)) if plugin is not None else 0


def _is_server(pid):
    try:
        return os.path.basename(os.readlink("/proc/%d/exe" % pid)) == "nerix"
    except OSError:
        return False


class BatchCommand(TemporaryFolderTest):
    def test_nerix_batch_writes_the_pages_a_summary_and_the_worst_exit_status(self):
        error = self.write("error.ps", b"%!PS\n72 72 moveto (one) show showpage\nnosuchop showpage\n")
        output = os.path.join(self.folder, "out", "{stem}-%02d.png")
        environment = dict(os.environ, TMPDIR=self.folder)
        finished = subprocess.run([os.path.join(BIN, "nerix-batch"), "--local", "2", "-r", "20", "-o", output,
                                   SAMPLE, error], capture_output=True, text=True, timeout=120, env=environment)
        self.assertEqual(finished.returncode, 1, finished.stderr)
        self.assertIn("undefined", finished.stderr)
        lines = finished.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["document", "pages", "errors", "seconds"])
        rows = {os.path.basename(line.split()[0]): line.split()[1:3] for line in lines if line.startswith("/")}
        self.assertEqual(rows, {"sample.ps": ["3", "0"], "error.ps": ["1", "1"]})
        self.assertEqual(sorted(os.listdir(os.path.dirname(output))),
                         ["error-01.png", "sample-01.png", "sample-02.png", "sample-03.png"])
        usage = subprocess.run([os.path.join(BIN, "nerix-batch"), "--local", "1", "-r", "0", SAMPLE],
                               capture_output=True, text=True, timeout=120, env=environment)
        self.assertEqual(usage.returncode, 2, usage.stderr)


class BatchChecks(TemporaryFolderTest):
    """What nerix-batch refuses before anything is written, and what it fails after."""

    def test_patterns_and_names_that_would_collide_are_refused_before_anything_runs(self):
        pdf = self.pdf_of_sample()
        for folder in ("d1", "d2"):
            os.makedirs(os.path.join(self.folder, folder))
            shutil.copy(pdf, os.path.join(self.folder, folder, "x.pdf"))
        shutil.copy(SAMPLE, os.path.join(self.folder, "d2", "x.ps"))
        d1, d2, ps = (os.path.join(self.folder, name) for name in ("d1/x.pdf", "d2/x.pdf", "d2/x.ps"))
        cases = [
            # pattern, documents, what the message names
            ("coll/{stem}-{page}.png", [d1, d2, ps], ["d1/x.pdf", "d2/x.pdf", "d2/x.ps"]),
            ("coll/{name}-{page}.png", [d1, d2], ["d1/x.pdf", "d2/x.pdf"]),
            ("coll/{dir}-{page}.png", [d2, ps], ["d2/x.pdf", "d2/x.ps"]),
            ("out/same.png", [d1, d2], ["d1/x.pdf", "d2/x.pdf"]),
            ("out/same.png", [d1], ["d1/x.pdf"]),
            ("coll/{x}-{page}.png", [d1], ["{x}"]),
            ("coll/{page:q}.png", [d1], ["{page:q}"]),
            ("coll/{page}/{stem}.png", [d1], ["folder"]),
        ]
        for pattern, documents, named in cases:
            with self.subTest(pattern=pattern, documents=documents):
                finished = _run_batch("--local", "1", "-q", "-o", os.path.join(self.folder, pattern), *documents)
                self.assertEqual(finished.returncode, 2, finished.stderr)
                for text in named:
                    self.assertIn(text, finished.stderr)
                self.assertNotIn("Traceback", finished.stderr)
                self.assertFalse(any(os.path.exists(os.path.join(self.folder, folder)) for folder in ("coll", "out")))
        # Fields that tell the documents apart make the same batch run.
        finished = _run_batch("--local", "1", "-q", "-r", "10", "-o",
                              os.path.join(self.folder, "ok/{dir}-{name}-{page}.png"), d1, d2, ps)
        self.assertEqual(finished.returncode, 0, finished.stderr)
        self.assertEqual(len(os.listdir(os.path.join(self.folder, "ok"))), 9)

    def test_a_document_with_fewer_files_than_pages_asked_has_failed(self):
        cases = [
            # files written, pages asked, the status and the pages named
            ([1, 2, 3], range(1, 4), 0, None),
            ([1, 3], range(1, 4), 1, "2"),
            ([2], range(1, 6), 1, "1, 3-5"),
        ]
        for written, asked, status, named in cases:
            with self.subTest(written=written):
                result = nerix.dask.DocumentResult("x.pdf", 5)
                result._add({"files": [(number, "x-%d.png" % number) for number in written], "status": 0,
                             "error": None, "seconds": 0.0})
                nerix.dask._account_for_pages(result, asked)
                self.assertEqual(result.status, status)
                if named:
                    self.assertIn(named, result.errors[0])


class InterruptedBatch(ClusterTest):
    def test_sigint_and_sigterm_cancel_the_tasks_and_keep_the_files_finished(self):
        documents = [self.write("slow-%d.ps" % index, slow_document(10, 200)) for index in range(6)]
        address = self.cluster.scheduler_address
        for number, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(signal=number):
                output = os.path.join(self.folder, "out-%d" % number)
                batch = subprocess.Popen([os.path.join(BIN, "nerix-batch"), "--scheduler", address, "-q", "-r", "10",
                                          "-o", os.path.join(output, "{stem}-{page}.png"), *documents],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                self.addCleanup(end_process, batch.pid)
                self.assertTrue(wait_until(lambda: os.path.isdir(output) and len(os.listdir(output)) >= 2, 60),
                                "no page written")
                batch.send_signal(number)
                _out, errors = batch.communicate(timeout=60)
                self.assertEqual(batch.returncode, status, errors)
                at_exit = sorted(os.listdir(output))
                self.assertTrue(at_exit)
                time.sleep(2)  # a task that went on would write within it: a page takes 0.2 s
                self.assertEqual(sorted(os.listdir(output)), at_exit)
                self.assertEqual(set(self.client.run(_tasks_running).values()), {0})
                self.assertTrue(all(name.endswith(".png") for name in at_exit), at_exit)
