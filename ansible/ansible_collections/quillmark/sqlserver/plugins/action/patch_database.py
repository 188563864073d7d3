# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

"""Runs patch_database where the database is reached and, with results_dir, keeps the run's log
and report page, the host's line of the fleet summary and its row of the fleet report on the
controller, all in the one task."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import base64
import fcntl
import json
import os
import tempfile
import time

from ansible.errors import AnsibleActionFail, AnsibleConnectionFailure
from ansible.module_utils.common.text.converters import to_bytes, to_text
from ansible.plugins.action import ActionBase
from ansible_collections.quillmark.sqlserver.plugins.plugin_utils.fleet_report import fleet_page

SUMMARY_HEADER = ('host', 'server', 'release_before', 'release_after', 'scripts_applied',
                  'failed_batches', 'result', 'log', 'detail', 'plan')
PLAN_IDS_HEADER = b'''# The plan of each database's last check-mode run. After reviewing the plan files, run
# exactly these plans with: ansible-playbook ... -e @plan-ids.yml (this file's path); a database
# whose plan changed since is refused and nothing runs there.
quillmark_plan_ids:
'''
# The options this plugin takes on the controller; the module never sees them.
CONTROLLER_OPTIONS = ('results_dir', 'summary_file', 'fleet_report_file')


def write_atomically(path, data, mode=0o640):
    """Replaces path whole, so that a reader never sees half a file."""
    folder = os.path.dirname(path)
    handle, temporary = tempfile.mkstemp(dir=folder, prefix='.' + os.path.basename(path) + '.')
    try:
        with os.fdopen(handle, 'wb') as f:
            f.write(data)
        os.chmod(temporary, mode)
        os.rename(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def clean_field(value):
    return to_text(value).replace('\t', ' ').replace('\r', ' ').replace('\n', ' ')


def summary_fields(result, check_mode):
    """release_before, release_after, scripts_applied, failed_batches, result, detail."""
    report = result.get('report')
    status = result.get('status')
    if report:
        scripts = report.get('scripts', [])
        detail = ['%s %s' % (state, ','.join(s['script'] for s in scripts if s.get('result') == state))
                  for state in ('interrupted', 'unrecorded')
                  if any(s.get('result') == state for s in scripts)]
        if report.get('message') and report.get('outcome') != 'finished':
            detail.append(report['message'])
        detail += result.get('plan_changes', [])
        outcome = report.get('outcome', '')
        if report.get('reason'):
            outcome += ': ' + report['reason']
        totals = report.get('totals', {})
        return (report.get('releaseBefore'), report.get('releaseAfter'), totals.get('applied', 0),
                totals.get('failedBatches', 0), outcome, detail)
    if status and not result.get('failed'):
        would = result.get('would_apply', [])
        if check_mode:
            plan = result.get('plan') or {}
            detail = [','.join(would)] if would else []
            if plan.get('refused'):
                detail.append('a run would be refused: %s' % plan.get('refusal', ''))
            return (status.get('databaseRelease'), status.get('databaseRelease'), 0, 0,
                    'would apply %d' % len(would), detail)
        return (status.get('databaseRelease'), status.get('release'), 0, 0, 'up to date', [])
    before = status.get('databaseRelease') if status else '-'
    return (before, before, 0, 0, 'failed: ' + result.get('exit_meaning', 'error'),
            [result.get('msg', '')])


def outcome_group(result, check_mode):
    """Which of the fleet report's groups the database's result falls in."""
    report = result.get('report')
    if report:
        return {0: 'ran', 2: 'refused'}.get(report.get('exitCode'), 'failed')
    if result.get('exit_meaning') == 'unreachable':
        return 'unreachable'
    if result.get('status') and not result.get('failed'):
        plan = result.get('plan') or {}
        if check_mode and (result.get('would_apply') or plan.get('refused')):
            return 'to run'
        return 'up to date'
    return 'failed'


def gathered(folder, prefix, suffix):
    """The contents of folder's files named prefix...suffix, in their names' order."""
    parts = []
    for name in sorted(os.listdir(folder)):
        if name.startswith(prefix) and name.endswith(suffix):
            with open(os.path.join(folder, name), 'rb') as f:
                parts.append(f.read())
    return parts


class ActionModule(ActionBase):

    TRANSFERS_FILES = False

    def run(self, tmp=None, task_vars=None):
        if task_vars is None:
            task_vars = dict()
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp  # tmp no longer has any effect

        module_args = dict(self._task.args)
        controller = dict((name, module_args.pop(name, None)) for name in CONTROLLER_OPTIONS)
        results_dir = controller['results_dir']
        host = task_vars.get('inventory_hostname', 'localhost')
        if results_dir and (os.sep in host or host in ('.', '..')):
            raise AnsibleActionFail('the host name %r cannot name a folder of results_dir' % host)
        try:
            try:
                result.update(self._execute_module(module_args=module_args, task_vars=task_vars))
            except AnsibleConnectionFailure as e:
                if results_dir:
                    self._summarise(controller, host, module_args,
                                    dict(failed=True, exit_meaning='unreachable', msg=to_text(e)), {})
                raise
            if results_dir:
                folder = os.path.join(results_dir, host)
                log = self._keep(result, 'log_file', folder, task_vars)
                kept = dict(log=log, report=self._keep(result, 'report_file', folder, task_vars))
                if self._task.check_mode:
                    kept['plan_file'] = self._keep(result, 'plan_file', folder, task_vars)
                self._summarise(controller, host, module_args, result, kept)
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)
        return result

    def _keep(self, result, key, folder, task_vars):
        """The remote file result[key] fetched into folder; its path there, or None."""
        if not result.get(key):
            return None
        try:
            kept = self._fetch(result[key], folder, task_vars)
        except (AnsibleActionFail, OSError) as e:
            # The database's run is done whatever became of the file: say so, fail nothing.
            result.setdefault('warnings', []).append('%s was not fetched: %s' % (result[key], to_text(e)))
            return None
        result['controller_' + key] = kept
        return kept

    def _fetch(self, source, folder, task_vars):
        """The remote file into folder on the controller, under its own name."""
        os.makedirs(folder, mode=0o750, exist_ok=True)
        dest = os.path.join(folder, os.path.basename(source))
        if self._connection.become:
            # The become user may own what the connecting user cannot read: read it as a module.
            slurped = self._execute_module(module_name='ansible.legacy.slurp',
                                           module_args=dict(src=source), task_vars=task_vars)
            if slurped.get('failed'):
                raise AnsibleActionFail(slurped.get('msg', 'slurp failed'))
            write_atomically(dest, base64.b64decode(slurped['content']))
        else:
            self._connection.fetch_file(source, dest)
            os.chmod(dest, 0o640)
        return dest

    def _summarise(self, controller, host, module_args, result, kept):
        """This host's line and row, then the whole summary and report again from every host's."""
        results_dir = controller['results_dir']
        summary_file = controller['summary_file'] or os.path.join(results_dir, 'fleet-summary.tsv')
        lines = os.path.join(results_dir, '.summary.d')
        os.makedirs(lines, mode=0o750, exist_ok=True)
        before, after, applied, failed, outcome, detail = summary_fields(result, self._task.check_mode)
        server = '%s:%s' % (module_args.get('server'), module_args.get('port', 1433))
        plan_id = result.get('plan_id') or module_args.get('plan_id') or '-'
        log = kept.get('log')
        fields = (host, server, before, after, applied, failed, outcome,
                  os.path.relpath(log, results_dir) if log else '-', '; '.join(detail), plan_id)
        line = '\t'.join(clean_field(f) for f in fields) + '\n'
        write_atomically(os.path.join(lines, '10-%s.tsv' % host), to_bytes(line))
        row = dict(host=host, server=server, group=outcome_group(result, self._task.check_mode),
                   result=outcome, before=before, after=after, applied=applied, failed=failed,
                   plan=plan_id, detail='; '.join(to_text(d) for d in detail),
                   at=time.strftime('%Y-%m-%d %H:%M:%S'),
                   **dict((k, os.path.abspath(v)) for k, v in kept.items() if v))
        write_atomically(os.path.join(lines, '30-%s.json' % host), to_bytes(json.dumps(row)))
        summary_dir = os.path.dirname(os.path.abspath(summary_file))
        os.makedirs(summary_dir, mode=0o750, exist_ok=True)
        plans = os.path.join(lines, '20-%s.plan' % host)
        if self._task.check_mode and result.get('plan_id'):
            write_atomically(plans, to_bytes('  %s: "%s"\n' % (json.dumps(host), result['plan_id'])))
        elif self._task.check_mode and os.path.exists(plans):
            # No plan this time: none of an earlier check may pass for reviewed.
            os.unlink(plans)
        # Every fork rewrites the summary; the lock keeps one from writing over a newer one.
        report_file = controller['fleet_report_file'] or os.path.join(results_dir, 'report.html')
        with open(os.path.join(lines, '.lock'), 'w') as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            body = [b'\t'.join(to_bytes(h) for h in SUMMARY_HEADER) + b'\n']
            write_atomically(summary_file, b''.join(body + gathered(lines, '10-', '.tsv')))
            rows = [json.loads(to_text(part)) for part in gathered(lines, '30-', '.json')]
            page_dir = os.path.dirname(os.path.abspath(report_file))
            os.makedirs(page_dir, mode=0o750, exist_ok=True)
            write_atomically(report_file, to_bytes(fleet_page(rows, page_dir)))
            if self._task.check_mode:
                ids = gathered(lines, '20-', '.plan')
                write_atomically(os.path.join(results_dir, 'plan-ids.yml'),
                                 PLAN_IDS_HEADER + (b''.join(ids) if ids else b'  {}\n'))
