"""cloud/check: its rules, a cloud that keeps them all, the command, and the guide."""

import contextlib
import dataclasses
import json
import re
import socket
import ssl
import subprocess
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any
from urllib.parse import quote_plus
from xml.etree import ElementTree
from xml.sax.saxutils import escape

import pytest

from cloud.check import report
from cloud.check.__main__ import FAILED, UNUSABLE, main
from cloud.check.all_rules import ALL
from cloud.check.cloud import Cloud
from cloud.check.connection import Answer, Broken, Connection
from cloud.check.daemon import Target
from cloud.check.exchange_rules import fields_of
from cloud.check.rules import Failure
from cloud.check.run import Outcome, Result, Run, selected
from lab.cloud.connection import Exchange
from lab.common.tree import ROOT
from tests.faulty_clouds import RejectsPoints
from tests.simulated_cloud import (BASE, CLIENT_SECRET, CODE_COMMAND, DEVICE, Reply, SimulatedCloud,
                                   ca_file, checked, failed, running, settings_for)

LEAST_RULES = 40


# The rules.

def test_there_are_forty_rules_and_each_explains_itself() -> None:
    assert len(ALL) >= LEAST_RULES
    for rule in ALL.values():
        assert re.fullmatch(r"[a-z][a-z0-9.-]*", rule.name)
        for text in (rule.demand, rule.reason, rule.consequence, rule.remedy):
            assert re.fullmatch(r"[A-Z0-9`].*\.", text), (rule.name, text)
            assert "|" not in text and "  " not in text, rule.name


def test_a_rule_needs_only_earlier_rules() -> None:
    names = list(ALL)
    for rule in ALL.values():
        for need in (*rule.needs, *rule.after):
            assert names.index(need) < names.index(rule.name)


def test_a_selected_rule_brings_the_rules_that_it_needs() -> None:
    assert [rule.name for rule in selected(["value-bool"])] == [
        "tls-certificate", "exchange-accepted", "exchange-access-token", "points-accepted",
        "value-bool"]


def test_a_rule_that_is_violated_after_its_check_fails() -> None:
    def breaks(_: Cloud) -> None:
        raise Broken("tls-certificate", "another certificate")
    first = dataclasses.replace(ALL["tls-certificate"], check=lambda _: None)
    second = dataclasses.replace(ALL["tls-1.2"], check=breaks)
    reported: list[Result] = []
    with contextlib.closing(Cloud(settings_for(0))) as cloud:
        results = Run(cloud, reported.append).check([first, second])
    assert [(result.rule.name, result.outcome) for result in results] == [
        ("tls-certificate", Outcome.FAILED), ("tls-1.2", Outcome.SKIPPED)]
    assert results[0].text == "tls-1.2: another certificate"
    assert [result.outcome for result in reported] == [
        Outcome.PASSED, Outcome.SKIPPED, Outcome.FAILED]


def test_a_server_that_does_not_shake_hands_is_late() -> None:
    with socket.create_server(("127.0.0.1", 0)) as listener:
        target = Target("127.0.0.1", listener.getsockname()[1], "")
        with pytest.raises(Broken) as raised:
            Connection(target, ssl.create_default_context(), limit=0.2)
    assert raised.value.rule == "response-time" and raised.value.is_transport_failure


@pytest.mark.parametrize(("error", "shown"), [
    ("invalid_grant", "error 'invalid_grant'"), ("x" * 65, "error of 65 characters"),
    ("two words", "error of 9 characters"), (5, "error missing")])
def test_only_an_error_code_is_quoted(error: object, shown: str) -> None:
    answer = Answer(400, json.dumps({"error": error}).encode(), True)
    with pytest.raises(Failure) as raised:
        fields_of(answer, "the exchange")
    assert str(raised.value) == f"the exchange: answered with 400, {shown}"


# A cloud that keeps them.

def test_a_cloud_that_keeps_all_rules_passes_all() -> None:
    cloud = SimulatedCloud(checks_requests=True)
    results = checked(cloud)
    assert {name: result.text for name, result in results.items()
            if result.outcome != Outcome.PASSED} == {}
    assert set(results) == set(ALL)
    # Of the requests with a valid token, against docs/cloud-api.yaml.
    assert cloud.faults == [] and cloud.checked_requests > 100


def test_a_rule_that_cannot_be_tested_says_why() -> None:
    names = ("expired-token", "foreign-device", "provisioned-again")
    code = subprocess.run(CODE_COMMAND, shell=True, capture_output=True, text=True,
                          check=True).stdout.strip()
    results = checked(SimulatedCloud(), *names, expired_token="", foreign_device=None,
                      code_command=None, code=code)
    assert failed(results) == set()
    for name, option in zip(names, ("--expired-token-file", "--foreign-device", "--code-command"),
                            strict=True):
        assert results[name].outcome == Outcome.SKIPPED and option in results[name].text


# The command.

def rejecting_null() -> SimulatedCloud:
    return RejectsPoints(lambda _, point: point.get("doubleValue", 0) is None)


@contextlib.contextmanager
def arguments_for(cloud: SimulatedCloud, tmp_path: Path) -> Iterator[list[str]]:
    """The options of a usable command line."""
    secret = tmp_path / "secret"
    secret.write_text(CLIENT_SECRET + "\n")
    with running(cloud) as port:
        url = f"https://localhost:{port}"
        yield ["--service", url + BASE, "--token-url", url + "/token", "--ca", ca_file(),
               "--client-id", "client-1", "--client-secret-file", str(secret), "--device", DEVICE,
               "--code-command", CODE_COMMAND, "--idle", "0.1"]


def test_the_exit_status_and_the_text_tell_the_result(
        tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    with arguments_for(rejecting_null(), tmp_path) as options:
        assert main([*options, "--only", "value-bool"]) == 0
        assert capsys.readouterr().out.splitlines()[-2].split() == ["pass", "value-bool"]
        assert main([*options, "--only", "value-bool", "--only", "value-double-null"]) == FAILED
    text = " ".join(capsys.readouterr().out.split())
    rule = ALL["value-double-null"]
    assert ('fail value-double-null seen: 1 points: answered with 400, "{\\"error\\": '
            '\\"invalid point\\"}"') in text
    for part in (rule.demand, rule.reason, rule.consequence, rule.remedy):
        assert part in text
    assert "6 rules: 5 passed, 1 failed, 0 skipped, in" in text


def test_results_are_written_as_junit_and_json(
        tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    junit, file = tmp_path / "junit.xml", tmp_path / "results.json"
    names = ("value-double-null", "foreign-device")
    with arguments_for(rejecting_null(), tmp_path) as options:
        only = [word for name in names for word in ("--only", name)]
        assert main([*options, *only, "--junit", str(junit), "--json", str(file)]) == FAILED
        capsys.readouterr()
        assert main([*options, *only, "--json", "-"]) == FAILED
    suite = ElementTree.parse(junit).getroot()
    assert suite.attrib | {"time": ""} == {
        "name": "pelmor-cloud-check", "tests": "6", "errors": "0", "failures": "1",
        "skipped": "1", "time": ""}
    assert [case.attrib["name"] for case in suite.findall("testcase[failure]")] == [names[0]]
    assert [case.attrib["name"] for case in suite.findall("testcase[skipped]")] == [names[1]]
    outcomes = {rule["name"]: rule["outcome"] for rule in json.loads(file.read_text())["rules"]}
    assert outcomes == {rule["name"]: rule["outcome"]
                        for rule in json.loads(capsys.readouterr().out)["rules"]}
    assert [outcomes[name] for name in names] == ["fail", "skipped"]


class EchoesSecrets(SimulatedCloud):
    """Its errors quote every secret that it knows."""

    def __init__(self) -> None:
        super().__init__()
        self.secrets: set[str] = {CLIENT_SECRET}

    async def respond(self, exchange: Exchange, status: int, body: dict[str, Any]) -> None:
        self.secrets |= {value for name, value in body.items() if name in (
            "access_token", "refresh_token")} | self.spent_codes
        if exchange.target != "/token" or status != 200:
            status, body = 500, {"error": "; ".join([CLIENT_SECRET, *self.secrets])}
        await super().respond(exchange, status, body)


def test_no_output_contains_a_secret(tmp_path: Path,
                                     capfd: pytest.CaptureFixture[str]) -> None:
    cloud = EchoesSecrets()
    junit, file = tmp_path / "junit.xml", tmp_path / "results.json"
    with arguments_for(cloud, tmp_path) as options:
        assert main([*options, "--junit", str(junit), "--json", str(file)]) == FAILED
    shown = capfd.readouterr()
    assert len(cloud.secrets) > 10 and "[secret]" in shown.out
    for text in (shown.out, shown.err, junit.read_text(), file.read_text()):
        assert CLIENT_SECRET.split()[0] not in text
        for secret in cloud.secrets:
            for form in (secret, quote_plus(secret), json.dumps(secret)[1:-1], escape(secret)):
                assert form not in text


@pytest.mark.parametrize(("change", "complaint"), [
    ({"--service": "http://localhost/v1"}, "--service: not an https URL with a host"),
    ({"--service": "https://me:hidden@localhost/v1"}, "has a user, a query or a fragment"),
    ({"--token-url": "https://localhost:x/token"}, "--token-url: Port could not be cast"),
    ({"--service": "https://localhost/a b"}, "has blanks or characters beyond ASCII in its path"),
    ({"--ca": "/nowhere/ca.pem"}, "--ca: no certificates in /nowhere/ca.pem: "),
    ({"--ca": __file__}, f"--ca: no certificates in {__file__}: "),
    ({"--client-secret-file": "/nowhere/hidden"}, "--client-secret-file: cannot read /nowhere"),
    ({"--client-secret-file": "/dev/null"}, "/dev/null is empty"),
    ({"--device": "a b"}, "--device: no segment of a URL's path"),
    ({"--code": "hidden"}, "--code: not allowed with argument --code-command"),
    ({"--interval": "0"}, "--interval must be positive"),
    ({"--idle": "500"}, "--idle below 120 seconds"),
    ({"--only": "no-rule"}, "no rule 'no-rule'; --list shows all"),
    ({"--junit": "/nowhere/junit.xml"}, "--junit: cannot write /nowhere/junit.xml: "),
    ({"--client-secret": "hidden"}, "unknown options: --client-secret"),
    ({"--service": "https://localhost:1/v1"}, "cannot connect to localhost:1: "),
])
def test_unusable_options_are_reported(change: dict[str, str], complaint: str,
                                       tmp_path: Path,
                                       capsys: pytest.CaptureFixture[str]) -> None:
    with arguments_for(SimulatedCloud(), tmp_path) as options:
        assert run(options + [word for pair in change.items() for word in pair]) == UNUSABLE
    shown = capsys.readouterr()
    assert complaint in shown.err
    assert "me:hidden" not in shown.err and "'hidden'" not in shown.err


def test_missing_options_are_named(capsys: pytest.CaptureFixture[str]) -> None:
    assert run([]) == UNUSABLE
    assert "needs --service, --token-url, --client-id, --client-secret-file" in (
        capsys.readouterr().err)


@pytest.mark.parametrize("command", ["exit 3", "true", "echo two; echo lines", "printf '\\377'"])
def test_a_command_that_prints_no_code_is_reported(command: str) -> None:
    results = checked(SimulatedCloud(), "exchange-accepted", code_command=command)
    assert results["exchange-accepted"].outcome == Outcome.SKIPPED
    assert results["exchange-accepted"].text.startswith("--code-command ")


def test_a_check_without_a_code_is_not_a_success(tmp_path: Path,
                                                 capsys: pytest.CaptureFixture[str]) -> None:
    junit = tmp_path / "junit.xml"
    with arguments_for(SimulatedCloud(), tmp_path) as options:
        assert run([*options, "--code-command", "exit 3", "--junit", str(junit),
                    "--only", "value-bool"]) == UNUSABLE
    assert "no rule about requests could be checked: --code-command exited with 3" in (
        capsys.readouterr().err)
    assert len(ElementTree.parse(junit).findall("testcase/skipped")) == 4


def test_a_certificate_that_is_not_trusted_names_its_server(
        tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    with arguments_for(SimulatedCloud(), tmp_path) as options:
        at = options.index("--ca")
        assert run([*options[:at], *options[at + 2:], "--only", "exchange-accepted"]) == FAILED
        authority = options[1].split("/")[2]
    shown = " ".join(capsys.readouterr().out.split())
    assert f" TLS handshake with {authority} failed: [SSL: CERTIFICATE_VERIFY_FAILED]" in shown


def run(argv: list[str]) -> int:
    try:
        return main(argv)
    except SystemExit as end:
        return int(end.code or 0)


def test_it_needs_only_the_standard_library() -> None:
    done = subprocess.run(["/usr/bin/python3", "-S", "-m", "cloud.check", "--list"], cwd=ROOT,
                          capture_output=True, text=True, check=True)
    assert [line.split()[0] for line in done.stdout.splitlines()] == list(ALL)
    assert done.stdout == subprocess.run([ROOT / "dev", "cloud-check", "--list"],
                                         capture_output=True, text=True, check=True).stdout


def test_no_rule_starts_when_the_time_is_over() -> None:
    results = checked(SimulatedCloud(), most_seconds=-1)
    assert {result.outcome for result in results.values()} == {Outcome.SKIPPED}
    assert results["tls-certificate"].text == "the time of -1 s is over"


class TakesASecondForALog(SimulatedCloud):
    """By the clock that it is for the checker."""

    logs = 0
    time = staticmethod(time.time)

    def monotonic(self) -> float:
        return self.logs

    def log(self, exchange: Exchange, body: dict[str, Any]) -> Reply:
        self.logs += 1
        return super().log(exchange, body)


def test_a_rule_of_many_requests_ends_when_the_time_is_over(
        monkeypatch: pytest.MonkeyPatch) -> None:
    cloud = TakesASecondForALog()
    monkeypatch.setattr("cloud.check.cloud.time", cloud)
    results = checked(cloud, "log-backlog", most_seconds=3)
    assert results["structured-log-accepted"].outcome == Outcome.PASSED
    assert results["log-backlog"].text == "the time of 3 s is over"
    assert cloud.logs == 4


# The guide for cloud teams.

GUIDE = (ROOT / "docs/cloud.md").read_text()
TABLES = report.markdown(ALL.values())


def test_the_guide_has_the_table_of_the_rules() -> None:
    assert GUIDE.endswith(f"\n\n{TABLES}\n"), (
        "replace the tables of docs/cloud.md with the output of ./dev cloud-check --markdown")


def test_the_guide_names_existing_rules_and_options() -> None:
    prose = GUIDE.removesuffix(TABLES + "\n")
    mistakes = re.findall(r"^\| \d \|.*\| ([^|]*) \|$", prose, re.MULTILINE)
    assert len(mistakes) == 5
    assert {name for row in mistakes for name in re.findall(r"`([^`]+)`", row)} <= set(ALL)
    options = set(re.findall(r"--[a-z-]{2,}", prose)) - {"--depth"}
    shown = subprocess.run([ROOT / "dev", "cloud-check", "--help"], capture_output=True, text=True,
                           check=True).stdout
    assert options == set(re.findall(r"^  (--[a-z-]+)", shown, re.MULTILINE)) - {"--markdown"}


def test_the_guide_names_the_command_channel_as_the_daemon_does() -> None:
    source = (ROOT / "ap/pelmor/daemon_credentials.cc").read_text()
    names = set(re.findall(r'"(_\w+(?:\._\w+)?)"', source))
    assert len(names) == 5
    assert names == set(re.findall(r"`(_\w+(?:\._\w+)?)`", GUIDE))
