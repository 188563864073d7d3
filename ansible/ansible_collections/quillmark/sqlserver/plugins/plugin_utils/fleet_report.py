# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

"""The fleet report: one HTML page that stands alone (inline style and pictures, no script, no
link out of the results folder), one row per database, grouped by outcome."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import time

from html import escape
from urllib.parse import quote

# The outcomes in the order the page lists them: what needs a look first.
GROUPS = (
    ('failed', 'Failed', '#c62828'),
    ('unreachable', 'Unreachable', '#5d4037'),
    ('refused', 'Refused', '#ef8f00'),
    ('to run', 'To run', '#1565c0'),
    ('ran', 'Ran', '#2e7d32'),
    ('up to date', 'Up to date', '#90a4ae'),
)

# The same widths in every group's table, so that the groups read as one list.
COLUMNS = '<colgroup>%s</colgroup>' % ''.join(
    '<col style="width:%s">' % w for w in ('11%', '12%', '10%', '11%', '6%', '6%', '16%', '7%', '14%', '7%'))

STYLE = """
:root{--ink:#1d2733;--soft:#5b6b7b;--line:#dfe5ea;--band:#1f4e79;--tint:#f5f7f9}
*{box-sizing:border-box}
body{margin:0;font:14px/1.45 "Segoe UI","DejaVu Sans",Arial,sans-serif;color:var(--ink);background:var(--tint)}
header{background:var(--band);color:#fff;padding:18px 28px 20px}
header .brand{font-size:12px;letter-spacing:.08em;text-transform:uppercase;opacity:.8}
header h1{margin:4px 0 4px;font-size:24px;font-weight:600}
header p{margin:0;opacity:.85}
main{padding:20px 28px 28px}
section{background:#fff;border:1px solid var(--line);border-radius:6px;padding:16px 20px;margin-bottom:20px}
h2{font-size:15px;margin:0 0 12px;color:var(--band)}
h2 i{display:inline-block;width:12px;height:12px;border-radius:2px;margin-right:8px;vertical-align:-1px}
.tiles{display:flex;flex-wrap:wrap;gap:12px;margin:0 0 14px}
.tile{flex:1 1 120px;border:1px solid var(--line);border-left-width:5px;border-radius:6px;padding:8px 14px;background:var(--tint)}
.tile b{display:block;font-size:22px;font-weight:600;line-height:1.2}.tile span{color:var(--soft);font-size:12.5px}
table{width:100%;border-collapse:collapse;table-layout:fixed}
th{text-align:left;font-weight:600;color:var(--soft);border-bottom:2px solid var(--line);padding:6px 8px;font-size:12.5px}
td{border-bottom:1px solid var(--line);padding:6px 8px;vertical-align:top;overflow-wrap:break-word}
td.detail{overflow-wrap:anywhere;color:var(--soft)}
td.n{text-align:right;white-space:nowrap}
.mono{font-family:"DejaVu Sans Mono",Consolas,monospace;font-size:12px;overflow-wrap:anywhere}
td.mono span{display:inline-block;max-width:32ch}
td.at{font-size:12.5px;color:var(--soft)}
.rel{white-space:nowrap;font-weight:600}
a{color:#1565c0}
footer{color:var(--soft);font-size:12px;padding:0 28px 24px}
@media print{body{background:#fff}section{break-inside:avoid-page}}
"""


def _e(value):
    return escape(u'%s' % ('-' if value is None or value == '' else value), quote=True)


def _link(target, base, words):
    if not target:
        return ''
    href = quote(os.path.relpath(target, base).replace(os.sep, '/'))
    return '<a href="%s">%s</a>' % (escape(href, quote=True), words)


def _bar(counts, total):
    parts, x = [], 0.0
    for key, words, colour in GROUPS:
        n = counts.get(key, 0)
        if not n:
            continue
        width = 1000.0 * n / total
        parts.append('<rect x="%.2f" y="0" width="%.2f" height="26" fill="%s"><title>%s: %d</title>'
                     '</rect>' % (x, width, colour, words, n))
        if width >= 40:
            parts.append('<text x="%.2f" y="18" fill="#fff" font-size="13" text-anchor="middle" '
                         'font-family="DejaVu Sans,Arial,sans-serif">%d</text>' % (x + width / 2, n))
        x += width
    return ('<svg width="100%%" height="26" viewBox="0 0 1000 26" preserveAspectRatio="none" '
            'role="img" aria-label="databases by outcome" id="bar">%s</svg>' % ''.join(parts))


def _row(record, base):
    files = ' · '.join(part for part in (
        _link(record.get('log'), base, 'log'),
        _link(record.get('report'), base, 'run report'),
        _link(record.get('plan_file'), base, 'plan')) if part)
    known = record.get('before') not in (None, '', '-')
    release = '%s → %s' % (_e(record.get('before')), _e(record.get('after'))) if known else 'unknown'
    return ('<tr><td><b>%s</b></td><td>%s</td><td class="rel">%s</td><td>%s</td>'
            '<td class="n">%s</td><td class="n">%s</td><td class="mono"><span>%s</span></td><td>%s</td>'
            '<td class="detail">%s</td><td class="at">%s</td></tr>'
            % (_e(record.get('host')), _e(record.get('server')), release,
               _e(record.get('result')), _e(record.get('applied')),
               _e(record.get('failed')), _e(record.get('plan')), files or '-',
               _e(record.get('detail')), _e(record.get('at'))))


def fleet_page(records, base):
    """The page of `records` (one dict per database: host, server, group, result, before, after,
    applied, failed, plan, log, report, plan_file, detail, at), its links made relative to
    `base`, the folder the page is written to."""
    counts = {}
    for record in records:
        counts[record['group']] = counts.get(record['group'], 0) + 1
    total = len(records)
    out = ['<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
           '<meta name="viewport" content="width=device-width,initial-scale=1">'
           '<title>Quillmark fleet report: %d databases</title><style>%s</style></head><body>'
           '<header><div class="brand">Quillmark · fleet report</div><h1>%d databases</h1>'
           '<p>Latest result of each database; made %s</p></header><main><section><h2>Outcomes</h2>'
           '<div class="tiles">' % (total, STYLE, total, _e(time.strftime('%Y-%m-%d %H:%M:%S')))]
    for key, words, colour in GROUPS:
        out.append('<div class="tile" style="border-left-color:%s"><b id="count-%s">%d</b>'
                   '<span>%s</span></div>' % (colour, key.replace(' ', '-'), counts.get(key, 0), words))
    out.append('</div>')
    if total:
        out.append(_bar(counts, total))
    out.append('</section>')
    for key, words, colour in GROUPS:
        rows = sorted((r for r in records if r['group'] == key), key=lambda r: r.get('host', ''))
        if not rows:
            continue
        out.append('<section id="%s"><h2><i style="background:%s"></i>%s: %d</h2><table>%s<thead>'
                   '<tr><th>Host</th><th>Server</th><th>Release</th><th>Result</th><th>Applied</th>'
                   '<th>Failed batches</th><th>Plan</th><th>Files</th><th>Detail</th><th>At</th>'
                   '</tr></thead><tbody>' % (key.replace(' ', '-'), colour, words, len(rows), COLUMNS))
        out.extend(_row(r, base) for r in rows)
        out.append('</tbody></table></section>')
    out.append('</main><footer>Made by the quillmark.sqlserver collection from each database\'s '
               'run; the run report of a database has its scripts and its log.</footer>'
               '</body></html>\n')
    return u''.join(out)
