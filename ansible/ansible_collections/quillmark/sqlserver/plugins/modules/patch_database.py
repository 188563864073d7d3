#!/usr/bin/python
# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: patch_database
short_description: Brings a dbVantorel database up to the release of a Quillmark program folder
description:
  - Runs the C(quillmark) command line where the task runs (the managed host, or the host named
    by C(delegate_to), for example a jump host that reaches the database servers).
  - First runs C(quillmark status --json); when every listed script is already recorded and the
    database holds the folder's release, nothing is run and nothing changes.
  - Otherwise runs C(quillmark patch --json --yes --report FILE) and returns its report; the
    run report page (HTML, the same facts and the log) is kept beside the run's log in the
    program folder's C(logs/), or there under its own name when the run saved no log.
  - In check mode only C(status) and C(plan) run, which change nothing; with C(--diff) the scripts
    a run would apply are listed. The plan's identifier is returned and its T-SQL, what a run
    would send, is kept as C(logs/plan_ID.sql) in the program folder (and on the controller with
    I(results_dir)).
  - With I(plan_id), the identifier of a plan reviewed before, the run refuses a database whose
    plan changed since (a script edited, added or recorded by another run, another release)
    and runs nothing there.
  - The password is handed to the program in the environment variable C(QUILLMARK_PASSWORD),
    never on its command line.
version_added: "1.0.0"
author:
  - Quillmark developers (@quillmark)
options:
  server:
    description: SQL Server host name or address, with C(\instance) if any.
    type: str
    required: true
  port:
    description: TCP port of the server.
    type: int
    default: 1433
  login_user:
    description:
      - SQL Server login. Leave unset with I(windows_auth=true).
    type: str
  login_password:
    description:
      - Password of I(login_user). When unset, C(QUILLMARK_PASSWORD) of the task's environment
        is used. Keep it in a vault.
    type: str
  windows_auth:
    description: Log in with the running account's Kerberos ticket instead of a SQL login.
    type: bool
    default: false
  encrypt:
    description:
      - How the session is encrypted, the program's C(--encrypt). C(mandatory) (the program's
        default when unset) encrypts the whole session and refuses a server that cannot;
        C(optional) encrypts only when the server offers it, otherwise the login and the scripts
        cross the network readable; C(strict) is TLS before any TDS byte (TDS 8.0, SQL Server
        2022 or later), the certificate always checked (with I(trust_server_certificate) the
        program refuses it before connecting).
    type: str
    choices: [mandatory, optional, strict]
  trust_server_certificate:
    description:
      - Accept any server certificate, the program's C(--trust-server-certificate). The session
        stays encrypted, but a machine posing as the server gets the login.
    type: bool
    default: false
  ca_file:
    description:
      - A certificate authority (PEM) on the host the task runs on, trusted besides the system's,
        the program's C(--ca-file); for example a company authority.
    type: path
  host_name_in_certificate:
    description:
      - The name the server's certificate must carry when the server is reached by another name
        or an address, the program's C(--host-name-in-certificate).
    type: str
  program:
    description:
      - Path of the C(quillmark) executable on the host the task runs on.
    type: path
    default: quillmark
  program_dir:
    description:
      - The program folder holding C(patch.ver), the patch lists and scripts, and C(logs/).
        Default is the executable's own folder; the installed program of the Debian package
        (C(/usr/bin/quillmark)) takes the task's current folder instead, so give it then.
    type: path
  allow_older_release:
    description: Run even when the database holds a newer release than the folder's.
    type: bool
    default: false
  batch_timeout:
    description: Seconds a batch may run before it is cancelled at the server; 0 is no limit.
    type: int
    default: 0
  extra_args:
    description:
      - Further options passed to both C(status) and C(patch), as separate words, for options of
        the program this module has none for. Never put a secret here. An option given both here
        and as this module's own (I(encrypt), I(trust_server_certificate), I(ca_file),
        I(host_name_in_certificate)) fails the task.
    type: list
    elements: str
    default: []
  force:
    description:
      - Run C(patch) even when C(status) finds nothing to do (records the release version again).
    type: bool
    default: false
  fail_on_failed_batches:
    description:
      - Whether a run that finished with failed batches (exit code 1) fails the task.
    type: bool
    default: true
  plan_id:
    description:
      - The identifier (64 hexadecimal digits) of the plan a check-mode run returned and that was
        reviewed; the program's C(patch --plan). When what would run is no longer that plan,
        nothing runs and the task fails, its C(plan_changes) naming each difference.
      - An empty value fails the task, for a database no reviewed plan was found for.
    type: str
  error_lines:
    description: How many of the log's last error lines a failure returns.
    type: int
    default: 10
  results_dir:
    description:
      - A folder on the controller. When set, the run's log is fetched into I(results_dir)/<host>/
        (<host> the inventory name) and the host's line of the fleet summary is written, also in
        check mode and when the run failed, before the task's result is returned.
      - The run report page is fetched there too.
      - The summary is one tab-separated line per database, under a header - host, server, release
        before and after, scripts applied, failed batches, result, the log's path under
        I(results_dir), detail.
      - Taken by the collection's action plugin on the controller; the host the task runs on
        never sees it.
    type: path
  summary_file:
    description:
      - The fleet summary on the controller; default C(fleet-summary.tsv) in I(results_dir).
        Only with I(results_dir).
    type: path
  fleet_report_file:
    description:
      - The fleet report on the controller, rewritten with the summary; default C(report.html)
        in I(results_dir). Only with I(results_dir).
      - One HTML page that opens from the file (no script, nothing fetched) - a bar of the
        databases' outcomes, then one row per database grouped by outcome (failed, unreachable,
        refused, to run, ran, up to date) with the release before and after, the result, the
        plan identifier and links to its log and run report under I(results_dir).
    type: path
notes:
  - Exit codes of the program - 0 finished without failed batches, 1 finished with failed
    batches, 2 refused, 3 login failed, 4 stopped.
  - Runs one database per task; use inventory hosts for databases and C(forks), C(serial),
    C(throttle) to decide how many run at once.
attributes:
  check_mode:
    support: full
    description: Only C(quillmark status) runs.
  diff_mode:
    support: full
    description: Lists the scripts a run would apply.
'''

EXAMPLES = r'''
- name: Patch the database
  quillmark.sqlserver.patch_database:
    program: /opt/quillmark/quillmark
    server: db01.internal
    port: 1433
    login_user: deploy
    login_password: "{{ vault_quillmark_password }}"
    ca_file: /etc/ssl/company-ca.pem
    results_dir: "{{ playbook_dir }}/quillmark-results"
  register: patched

- name: What would run, without running it
  quillmark.sqlserver.patch_database:
    program: /opt/quillmark/quillmark
    server: db01.internal
    login_user: deploy
  environment:
    QUILLMARK_PASSWORD: "{{ vault_quillmark_password }}"
  check_mode: true
  diff: true

- name: Run exactly the plan reviewed from an earlier check-mode run's plan_id
  quillmark.sqlserver.patch_database:
    program: /opt/quillmark/quillmark
    server: db01.internal
    login_user: deploy
    login_password: "{{ vault_quillmark_password }}"
    encrypt: mandatory
    plan_id: "{{ reviewed_plan_id }}"
'''

RETURN = r'''
exit_code:
  description:
    - Exit code of the last program run (status, or patch when it ran). Also returned as C(rc)
      on failure; a success with failed batches allowed (exit code 1) returns no C(rc), which
      Ansible would take for a failure.
  returned: always
  type: int
  sample: 0
exit_meaning:
  description: What the exit code means.
  returned: always
  type: str
  sample: finished without failed batches
ran_patch:
  description: Whether C(quillmark patch) ran.
  returned: always
  type: bool
status:
  description: The document of C(quillmark status --json) taken before the run.
  returned: when the status could be read
  type: dict
report:
  description:
    - The document of C(quillmark patch --json) - server, database, release before and after,
      each script's state before and result, totals, exit code and meaning, log file, start
      and end times. See the program's README for every field.
  returned: when patch ran
  type: dict
would_apply:
  description: Set and script of each script a run would apply (new or changed).
  returned: always
  type: list
  elements: str
log_file:
  description: Path of the run's log on the host the task ran on.
  returned: when patch ran and saved its log
  type: str
report_file:
  description: Path of the run report page (HTML) on the host the task ran on.
  returned: when patch ran
  type: str
controller_report_file:
  description: Where the run report page was fetched to on the controller.
  returned: with results_dir, when patch ran
  type: str
plan_id:
  description: The identifier of the plan, what a run would send; give it as I(plan_id) to run
    exactly that plan.
  returned: in check mode
  type: str
  sample: eaab03ab10a35988951b8d5c4a07bbdef82edba150e745576a9dc48c3f4aac98
plan_file:
  description: The plan's T-SQL on the host the task ran on.
  returned: in check mode
  type: str
plan:
  description:
    - The document of C(quillmark plan --json) without the batches' text - planId, server,
      database, releaseFolder, releaseDatabase, refused and refusal, and per script set, name,
      fingerprint, action (new, changed, rerun, skip) and reason.
  returned: in check mode
  type: dict
plan_changes:
  description: Each difference between the reviewed plan and what would run now.
  returned: when the run was refused because the plan changed
  type: list
  elements: str
controller_plan_file:
  description: Where the plan's T-SQL was fetched to on the controller.
  returned: with results_dir, in check mode
  type: str
controller_log_file:
  description: Where the run's log was fetched to on the controller.
  returned: with results_dir, when patch ran and saved its log
  type: str
error_lines:
  description: The log's last error lines, on failure.
  returned: on failure
  type: list
  elements: str
'''

import json
import os
import re
import tempfile
import time

from ansible.module_utils.basic import AnsibleModule

MEANINGS = {
    0: 'finished without failed batches',
    1: 'finished with failed batches',
    2: 'refused',
    3: 'login failed',
    4: 'stopped',
}

# Log lines that tell an error: the program's "kind: message" texts and its warnings.
ERROR_LINE = re.compile(
    r'(Exception|Error|Erro|Atenção|login failed|refused|no password|stopped|Plano alterado|'
    r'Patch cancelado)', re.IGNORECASE)


PLAN_ID = re.compile(r'^[0-9A-Fa-f]{64}$')
CHANGED = 'Plano alterado: '


def meaning(rc):
    return MEANINGS.get(rc, 'ended with exit code %s' % rc)


# The module's encryption options and the program's: a value given inline, so that one starting
# with a dash is never taken for an option.
ENCRYPTION_OPTIONS = (
    ('encrypt', '--encrypt'),
    ('trust_server_certificate', '--trust-server-certificate'),
    ('ca_file', '--ca-file'),
    ('host_name_in_certificate', '--host-name-in-certificate'),
)


def encryption_args(params):
    args = []
    for name, option in ENCRYPTION_OPTIONS:
        value = params[name]
        if value is True:
            args.append(option)
        elif value not in (None, False, ''):
            args.append('%s=%s' % (option, value))
    return args


def doubled_options(params):
    """The encryption options given both as the module's own and in extra_args."""
    given = set(arg.split('=', 1)[0] for arg in params['extra_args'])
    return [name for name, option in ENCRYPTION_OPTIONS
            if params[name] not in (None, False, '') and option in given]


def connection_args(params):
    args = ['--server', params['server'], '--port', str(params['port'])]
    if params['windows_auth']:
        args.append('--windows-auth')
    else:
        args += ['--user', params['login_user']]
    if params['program_dir']:
        args += ['--dir', params['program_dir']]
    return args + encryption_args(params) + list(params['extra_args'])


def error_lines(stderr, count):
    lines = [line for line in stderr.splitlines() if line.strip()]
    picked = [line for line in lines if ERROR_LINE.search(line)]
    return (picked or lines)[-count:]


def parse_document(module, stdout):
    try:
        return json.loads(stdout)
    except ValueError:
        return None


def run(module, command, args):
    env = {}
    if module.params['login_password'] is not None:
        env['QUILLMARK_PASSWORD'] = module.params['login_password']
    return module.run_command([module.params['program'], command] + args,
                              environ_update=env, check_rc=False)


def fail(module, rc, stderr, **result):
    document = result.get('report') or {}
    reason = document.get('reason')
    message = document.get('message')
    detail = ': '.join(part for part in (reason, message) if part)
    msg = 'quillmark %s (exit %s)%s' % (meaning(rc), rc, ': ' + detail if detail else '')
    if not detail:
        lines = error_lines(stderr, 1)
        msg += ': ' + lines[0] if lines else ''
    module.fail_json(msg=msg, rc=rc, exit_code=rc, exit_meaning=meaning(rc),
                     error_lines=error_lines(stderr, module.params['error_lines']), **result)


def would_apply(status):
    return ['%s/%s' % (s['set'], s['script']) for s in status.get('scripts', [])
            if s.get('state') in ('new', 'changed')]


def diff_of(status):
    scripts = status.get('scripts', [])
    before = ''.join('%s/%s\t%s\n' % (s['set'], s['script'], s['state']) for s in scripts)
    after = ''.join('%s/%s\t%s\n' % (s['set'], s['script'],
                                     'applied' if s['state'] in ('new', 'changed') else s['state'])
                    for s in scripts)
    return {'before': 'release %s\n%s' % (status.get('databaseRelease'), before),
            'after': 'release %s\n%s' % (status.get('release'), after),
            'before_header': 'database', 'after_header': 'after the run'}


def program_folder(module):
    """The folder the program takes as its own: program_dir, else the executable's."""
    if module.params['program_dir']:
        return module.params['program_dir']
    program = module.params['program']
    if os.sep not in program:
        program = module.get_bin_path(program, required=True)
    return os.path.dirname(os.path.realpath(program))


def make_plan(module, connection, result):
    """Runs plan: its identifier, its T-SQL in logs/plan_ID.sql beside the document the program
    keeps there, and the document without the batches' text."""
    text = os.path.join(module.tmpdir, 'plan.sql')
    rc, out, err = run(module, 'plan', ['--json', '--out', text] + connection)
    plan = parse_document(module, out) if rc == 0 else None
    if plan is None or not PLAN_ID.match(plan.get('planId', '')):
        fail(module, rc, err, changed=False, **result)
    plan_file = os.path.join(program_folder(module), 'logs', 'plan_%s.sql' % plan['planId'])
    try:
        module.atomic_move(text, plan_file)
    except Exception as e:  # pylint: disable=broad-except
        module.fail_json(msg='the plan could not be kept as %s: %s' % (plan_file, e), **result)
    for script in plan.get('scripts', []):
        script.pop('batches', None)
        script.pop('after', None)
    result.update(plan_id=plan['planId'], plan_file=plan_file,
                  plan=dict((k, v) for k, v in plan.items()
                            if k in ('planId', 'server', 'database', 'releaseFolder',
                                     'releaseDatabase', 'refused', 'refusal', 'scripts')))
    return rc


def plan_changes(stderr):
    """Each difference the program found between the reviewed plan and what would run."""
    return [line.split(CHANGED, 1)[1] for line in stderr.splitlines() if CHANGED in line]


def keep_report_page(module, page, log_file, result):
    """The run's page out of the module's temporary folder, beside its log (under the log's
    name), else into the program folder's logs/ under a name of its own."""
    if not os.path.exists(page):
        return
    try:
        if log_file:
            dest = os.path.splitext(log_file)[0] + '.html'
        else:
            logs = os.path.join(program_folder(module), 'logs')
            if not os.path.isdir(logs):
                os.makedirs(logs)
            handle, dest = tempfile.mkstemp(
                dir=logs, prefix='report_%s_' % time.strftime('%Y%m%d%H%M%S'), suffix='.html')
            os.close(handle)
        module.atomic_move(page, dest)
    except Exception as e:  # pylint: disable=broad-except
        module.warn('the run report was not kept: %s' % e)
        return
    result['report_file'] = dest


def nothing_to_do(status):
    summary = status.get('summary', {})
    return (summary.get('toRun', 1) == 0 and summary.get('missing', 0) == 0
            and summary.get('unrecordable', 0) == 0
            and status.get('release') == status.get('databaseRelease'))


def main():
    module = AnsibleModule(
        argument_spec=dict(
            server=dict(type='str', required=True),
            port=dict(type='int', default=1433),
            login_user=dict(type='str'),
            login_password=dict(type='str', no_log=True),
            windows_auth=dict(type='bool', default=False),
            encrypt=dict(type='str', choices=['mandatory', 'optional', 'strict']),
            trust_server_certificate=dict(type='bool', default=False),
            ca_file=dict(type='path'),
            host_name_in_certificate=dict(type='str'),
            program=dict(type='path', default='quillmark'),
            program_dir=dict(type='path'),
            allow_older_release=dict(type='bool', default=False),
            batch_timeout=dict(type='int', default=0),
            extra_args=dict(type='list', elements='str', default=[]),
            force=dict(type='bool', default=False),
            fail_on_failed_batches=dict(type='bool', default=True),
            error_lines=dict(type='int', default=10),
            plan_id=dict(type='str'),
            results_dir=dict(type='path'),
            summary_file=dict(type='path'),
            fleet_report_file=dict(type='path'),
        ),
        supports_check_mode=True,
    )
    params = module.params
    if bool(params['login_user']) == params['windows_auth']:
        module.fail_json(msg='give either login_user or windows_auth=true')
    if params['plan_id'] is not None and not PLAN_ID.match(params['plan_id']):
        module.fail_json(msg='no plan was reviewed for this database: plan_id is empty'
                         if not params['plan_id'] else
                         'plan_id is not a plan identifier (64 hexadecimal digits): %s'
                         % params['plan_id'])
    doubled = doubled_options(params)
    if doubled:
        module.fail_json(msg='%s given both as an option and in extra_args' % ', '.join(doubled))
    connection = connection_args(params)

    rc, out, err = run(module, 'status', ['--json'] + connection)
    status = parse_document(module, out) if rc == 0 else None
    if status is None:
        fail(module, rc, err, changed=False, ran_patch=False)
    result = dict(status=status, would_apply=would_apply(status), ran_patch=False)
    if module._diff:
        result['diff'] = diff_of(status)
    if module.check_mode:
        rc = make_plan(module, connection, result)
    if module.check_mode or (nothing_to_do(status) and not params['force']):
        module.exit_json(changed=not nothing_to_do(status), exit_code=rc, exit_meaning=meaning(rc),
                         **result)

    page = os.path.join(module.tmpdir, 'report.html')
    args = ['--json', '--yes', '--report', page] + connection
    if params['plan_id'] is not None:
        args += ['--plan', params['plan_id']]
    if params['allow_older_release']:
        args.append('--allow-older-release')
    if params['batch_timeout']:
        args += ['--batch-timeout', str(params['batch_timeout'])]
    rc, out, err = run(module, 'patch', args)
    report = parse_document(module, out)
    result.update(ran_patch=True, report=report,
                  changed=bool(report and report.get('changed')))
    if report and report.get('reason') == 'planChanged':
        result['plan_changes'] = plan_changes(err)
    if report and report.get('logFile'):
        result['log_file'] = report['logFile']
    keep_report_page(module, page, result.get('log_file'), result)
    if rc == 0 or (rc == 1 and not params['fail_on_failed_batches']):
        module.exit_json(exit_code=rc, exit_meaning=meaning(rc), **result)
    fail(module, rc, err, **result)


if __name__ == '__main__':
    main()
