#!/usr/bin/env python3
"""Steady reports through a proxy, for the scale test. Each student has a thread and a loopback source address
of its own (127.0.1.N, so a proxy that hashes the client's address spreads them over the instances) and one
kept-alive HTTPS connection.

The client behaves as a standard HTTP client (libcurl, which the desktop app uses, does the same) and no more:
a request on a reused connection that closes before any byte of the answer arrives is sent once more on a
fresh connection, since the server cannot have read it; any other failure counts as one. It follows a 503's
Retry-After (capped at 0.2 s while reporting, to keep the load up).

  report_load.py setup PORT CACERT TOKENS STUDENTS
      registers and signs in student-0 .. student-(STUDENTS-1); writes their access tokens to TOKENS (JSON).
  report_load.py run PORT CACERT TOKENS STOP RESULT PHASE
      every student reports until the file STOP appears, each report on a skill of its own (PHASE-N-K), so
      what was acknowledged can be compared with the answer log row for row. Writes RESULT as JSON:
      {"statuses": {status: count}, "acknowledged": {user: [skill, ...]}, "failures": [text, ...],
      "missing_retry_after": count, "retried": count}; status 0 stands for a request that got no answer,
      and retried counts the requests sent again after a reused connection closed unanswered.
  report_load.py compare RESULT LOGGED ALLOWED
      prints "same" when every answer in RESULT had a status in ALLOWED ("200 503"), each 503 a Retry-After,
      every student had a report acknowledged and LOGGED (lines "USER SKILL" from the answer log) holds exactly the
      acknowledged reports; else what differs.
"""
import http.client
import json
import os
import ssl
import sys
import threading
import time

# A reused connection that ends before the answer's first byte: the request was not read, send it again.
CLOSED_UNANSWERED = (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError, ssl.SSLEOFError,
                     ssl.SSLZeroReturnError)
JSON = {"Content-Type": "application/json"}


class Client:
    def __init__(self, port, context, index):
        self.port, self.context, self.source = port, context, f"127.0.1.{index + 1}"
        self.connection = None
        self.used = False
        self.retried = 0

    def fresh(self):
        if self.connection:
            self.connection.close()
        # Sign-ins wait for a password hash, which a busy machine can make slow.
        self.connection = http.client.HTTPSConnection("localhost", self.port, context=self.context,
                                                      source_address=(self.source, 0), timeout=120)
        self.used = False

    def send(self, method, path, body, headers):
        """The status, Retry-After and body; raises when no answer came."""
        if self.connection is None:
            self.fresh()
        while True:
            reused = self.used
            try:
                self.connection.request(method, path, body=body, headers=headers)
                self.used = True
                response = self.connection.getresponse()
                data = response.read()
                if response.getheader("Connection", "").lower() == "close":
                    self.fresh()
                return response.status, response.getheader("Retry-After"), data
            except CLOSED_UNANSWERED:
                self.fresh()
                if not reused:
                    raise
                self.retried += 1


def on_threads(count, work):
    threads = [threading.Thread(target=work, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def setup(port, cacert, tokens_file, students):
    context = ssl.create_default_context(cafile=cacert)
    tokens = [None] * int(students)

    def sign_in(index):
        client = Client(int(port), context, index)
        user = f"student-{index}"

        def post(path, fields, expected):
            while True:
                status, retry_after, body = client.send("POST", path, json.dumps(fields), JSON)
                if status == 503 and retry_after:
                    time.sleep(float(retry_after))
                    continue
                if status != expected:
                    raise RuntimeError(f"{user} {path}: {status} {body!r}")
                return body

        post("/accounts/register", {"first_name": "A", "last_name": "B", "username": user,
                                    "password": "correct horse"}, 201)
        refresh = post("/accounts/login", {"username": user, "password": "correct horse"}, 200)
        validated = post("/accounts/validate", {"token": refresh.decode()}, 200)
        tokens[index] = [user, json.loads(validated)["jwt_token"]]

    on_threads(len(tokens), sign_in)
    if None in tokens:
        sys.exit("not every student signed in")
    with open(tokens_file, "w") as out:
        json.dump(tokens, out)


def run(port, cacert, tokens_file, stop_file, result_file, phase):
    context = ssl.create_default_context(cafile=cacert)
    students = json.load(open(tokens_file))
    lock = threading.Lock()
    result = {"statuses": {}, "acknowledged": {}, "failures": [], "missing_retry_after": 0, "retried": 0}

    def report(index):
        user, token = students[index]
        client = Client(int(port), context, index)
        headers = dict(JSON, Authorization="Bearer " + token)
        mine = []
        n = 0
        while not os.path.exists(stop_file):
            skill = f"{phase}-{index}-{n}"
            n += 1
            try:
                status, retry_after, _ = client.send("PATCH", f"/students/skills/{skill}/performance",
                                                     '{"correct":true}', headers)
            except Exception as error:  # noqa: BLE001 - every failure is counted, none ends the run early
                status, retry_after = 0, None
                with lock:
                    result["failures"].append(f"{user} {skill}: {error!r}")
                client.fresh()
            with lock:
                result["statuses"][status] = result["statuses"].get(status, 0) + 1
                if status == 503 and not retry_after:
                    result["missing_retry_after"] += 1
            if status == 200:
                mine.append(skill)
            elif status == 503 and retry_after:
                time.sleep(min(float(retry_after), 0.2))
        with lock:
            result["acknowledged"][user] = mine
            result["retried"] += client.retried

    on_threads(len(students), report)
    with open(result_file, "w") as out:
        json.dump(result, out)


def compare(result_file, logged_file, allowed):
    result = json.load(open(result_file))
    logged = sorted(tuple(line.split()) for line in open(logged_file) if line.strip())
    acknowledged = sorted((user, skill) for user, skills in result["acknowledged"].items() for skill in skills)
    statuses = {int(status): count for status, count in result["statuses"].items()}
    print(f"{os.path.basename(result_file)}: statuses {statuses}, sent again on a fresh connection "
          f"{result['retried']}", file=sys.stderr)
    problems = result["failures"][:10]
    if set(statuses) - {int(status) for status in allowed.split()}:
        problems.append(f"statuses {statuses}")
    if result["missing_retry_after"]:
        problems.append(f"{result['missing_retry_after']} answers 503 without Retry-After")
    if not all(result["acknowledged"].values()):
        problems.append("a student had no report acknowledged")
    if logged != acknowledged:
        problems.append(f"the log holds {len(logged)} reports, {len(acknowledged)} were acknowledged, "
                        f"{len(set(logged) ^ set(acknowledged))} differ")
    print("; ".join(problems) if problems else "same")


if __name__ == "__main__":
    commands = {"setup": (setup, 4), "run": (run, 6), "compare": (compare, 3)}
    if len(sys.argv) < 2 or sys.argv[1] not in commands or len(sys.argv) != commands[sys.argv[1]][1] + 2:
        sys.exit(__doc__)
    commands[sys.argv[1]][0](*sys.argv[2:])
