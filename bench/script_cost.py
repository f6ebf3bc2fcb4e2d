#!/usr/bin/env python3
"""What the store's scripts cost Redis per task, without the server: a Redis of its own on one core,
TASKS one-task jobs created over PRINTERS printers with create_job.lua (200 to a pipeline), then worked
off with finish.lua (complete, and claim the printer's next task), one call per printer in flight.
The scripts are those of a build (<build>/internal/redis/lua, written by cmake/embed.cmake), run by
EVALSHA as the server runs them; a finish.lua.function file beside them (a Redis function library,
made by hand) is run by FCALL instead, to compare the two forms.

Prints, for creation and for finish-and-claim, Redis's microseconds per call (INFO commandstats) and
its CPU per task; with VALGRIND=1 Redis runs under callgrind and the figure is its instructions per
task, which other work on the machine does not change (runs take about a minute). CMDS=1 adds each
command's share.
PLAIN=1 then also sends finish-and-claim's commands as plain commands, two round trips a task.
FLOOR=1 runs, instead of finish.lua, a script that issues the very commands finish-and-claim issues
for one task (the same KEYS, ARGV and reply) and nothing else: no checks, no branches, no payload
decoding. Its cost is what Redis's commands and its script engine take for these stored effects,
the part no rewrite of the script's logic can remove.

Usage: bench/script_cost.py [build dir] [tasks] [printers]   (default build, 20000, 64; with
VALGRIND=1 use 3000 40)     CORE=0 pins Redis (default: the last core).
"""
import glob
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid

build = sys.argv[1] if len(sys.argv) > 1 else 'build'
tasks = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
printers = int(sys.argv[3]) if len(sys.argv) > 3 else 64
valgrind = bool(os.environ.get('VALGRIND'))
core = os.environ.get('CORE', str(os.cpu_count() - 1))
lua = os.path.join(build, 'internal/redis/lua')
if not os.path.exists(os.path.join(lua, 'finish.lua')):
    sys.exit(f'no built scripts in {lua}: build first')

work = tempfile.mkdtemp(prefix='orvanta-script-cost.')
probe = socket.socket()
probe.bind(('127.0.0.1', 0))
port = probe.getsockname()[1]
probe.close()
tool = ['valgrind', '--tool=callgrind', '--instr-atstart=no', f'--callgrind-out-file={work}/cg.%p'] if valgrind else []
redis = subprocess.Popen(['taskset', '-c', core] + tool +
                         ['redis-server', '--port', str(port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no',
                          '--dir', work], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
for _ in range(300):
    try:
        sock = socket.create_connection(('127.0.0.1', port))
        break
    except OSError:
        time.sleep(0.05)
else:
    sys.exit('redis-server did not start')
replies = sock.makefile('rb')


def encode(args):
    out = [b'*%d\r\n' % len(args)]
    for a in args:
        a = a if isinstance(a, bytes) else str(a).encode()
        out.append(b'$%d\r\n%s\r\n' % (len(a), a))
    return b''.join(out)


def read():
    line = replies.readline()
    kind, rest = line[:1], line[1:-2]
    if kind == b'+':
        return rest.decode()
    if kind == b'-':
        return RuntimeError(rest.decode())
    if kind == b':':
        return int(rest)
    if kind == b'$':
        n = int(rest)
        return None if n < 0 else replies.read(n + 2)[:-2].decode()
    if kind == b'*':
        n = int(rest)
        return None if n < 0 else [read() for _ in range(n)]
    raise RuntimeError(f'unexpected reply {line!r}')


def pipeline(commands):
    sock.sendall(b''.join(encode(c) for c in commands))
    return [read() for _ in commands]


def call(*args):
    r = pipeline([args])[0]
    if isinstance(r, Exception):
        raise r
    return r


def cpu():
    fields = open(f'/proc/{redis.pid}/stat').read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def commandstats():
    stats = {}
    for line in call('INFO', 'commandstats').splitlines():
        if line.startswith('cmdstat_'):
            name, rest = line[8:].split(':', 1)
            kv = dict(x.split('=') for x in rest.split(','))
            stats[name] = (int(kv['calls']), int(kv['usec']))
    return stats


def control(*args):
    subprocess.run(['callgrind_control', *args, str(redis.pid)], capture_output=True)


class Measured:
    """CPU, commandstats and (under callgrind) instructions over one phase."""

    def __enter__(self):
        call('CONFIG', 'RESETSTAT')
        if valgrind:
            control('-z')
            control('-i', 'on')
        self.cpu = cpu()
        return self

    def __exit__(self, *exc):
        self.cpu = cpu() - self.cpu
        self.instructions = 0
        if valgrind:
            control('-i', 'off')
            control('-d')
            time.sleep(0.5)
            dump = max(glob.glob(f'{work}/cg.{redis.pid}.*'), key=os.path.getmtime)
            totals = [line for line in open(dump) if line.startswith('totals:')]
            self.instructions = int(totals[-1].split()[1])
        self.stats = commandstats()

    def report(self, what, script_command):
        calls, usec = self.stats.get(script_command, (1, 0))
        line = f'{what}: {usec / calls:.1f} µs per call, Redis CPU {self.cpu / tasks * 1e6:.1f} µs per task'
        if valgrind:
            line += f', {self.instructions / tasks / 1000:.1f}k instructions per task'
        print(line)
        if os.environ.get('CMDS'):
            for name, (c, us) in sorted(self.stats.items(), key=lambda kv: -kv[1][1])[:12]:
                print(f'  {name:20} {c / tasks:6.2f} calls/task {us / tasks:8.2f} µs/task {us / c:7.2f} µs/call')


def text(name):
    return open(os.path.join(lua, name)).read()


create = call('SCRIPT', 'LOAD', text('create_job.lua'))
claim = call('SCRIPT', 'LOAD', text('claim.lua'))
finish = call('SCRIPT', 'LOAD', text('finish.lua'))
# The bare command sequence of one finish-and-claim ("complete", then a claim of a new entry).
FLOOR_SCRIPT = r"""
local key = KEYS[13]
local v = redis.call('HMGET', key, 'task_id', 'job_id', 'restaurant_id', 'branch_id', 'printer_id',
  'routed_to_printer_id', 'status', 'attempts', 'max_attempts', 'stream_id', 'payload_json', 'print_by_ms',
  'not_before_utc', 'source_print_job_id')
redis.call('HSET', key, 'status', 'completed', 'updated_at_utc', ARGV[2], 'leased_until_utc', '', 'last_error', '')
redis.call('XACK', KEYS[12], ARGV[1], v[10])
local ids = redis.call('SMEMBERS', KEYS[3] .. v[2])
redis.call('HSET', KEYS[2] .. v[2], 'status', 'completed', 'updated_at_utc', ARGV[2], 'total_tasks', '1',
  'completed_tasks', '1', 'failed_tasks', '0')
redis.call('ZREM', KEYS[10], v[2])
redis.call('XAUTOCLAIM', KEYS[12], ARGV[1], ARGV[10], ARGV[11], '0-0', 'COUNT', 1)
local new = redis.call('XREADGROUP', 'GROUP', ARGV[1], ARGV[10], 'COUNT', 1, 'STREAMS', KEYS[12], '>')
if not (new and new[1] and new[1][2][1]) then return {1, '', {0, -1}} end
local e = new[1][2][1]
local tk = KEYS[1] .. e[2][2]
local flat = redis.call('HGETALL', tk)
redis.call('HSET', tk, 'status', 'dispatched', 'attempts', '1', 'updated_at_utc', ARGV[2],
  'leased_until_utc', ARGV[12], 'stream_id', e[1])
return {1, '', {1, e[1], 1, flat}}
"""
if os.environ.get('FLOOR'):
    finish = call('SCRIPT', 'LOAD', FLOOR_SCRIPT)
function = None
if os.environ.get('FLOOR'):
    pass
elif os.path.exists(os.path.join(lua, 'finish.lua.function')):
    function = 'orvanta_' + finish
    call('FUNCTION', 'LOAD', 'REPLACE', text('finish.lua.function').replace('@NAME@', function))

restaurant, branch, prefix = 'r1', 'b1', str(uuid.uuid4()) + ' '
branch_keys = ['pj:task:', 'pj:job:', 'pj:jobtasks:', f'pj:stream:{restaurant}:{branch}:', f'pj:dlq:{restaurant}:{branch}',
               f'pj:outbox:{restaurant}:{branch}', 'pj:outbox:streams', 'pj:deadlines', 'pj:scheduled', 'pj:jobs:unsettled',
               'pj:source:outcomes']


def now():
    t = time.time()
    ms = int(t * 1000)
    return time.strftime('%Y-%m-%dT%H:%M:%S', time.gmtime(t)) + '.%03dZ' % (ms % 1000), str(ms)


def create_job(i):
    job, task, printer = str(uuid.uuid4()), str(uuid.uuid4()), f'p-{i % printers}'
    at, _ = now()
    payload = ('{"order_ref":"t%d","printer_id":"%s","items":[{"name":"Burger","quantity":1,"category":"grill"}]}' %
               (i, printer))
    keys = [f'pj:job:{job}', f'pj:jobtasks:{job}', f'pj:task:{task}', f'pj:stream:{restaurant}:{branch}:{printer}',
            f'pj:printerstreams:{restaurant}:{branch}', 'pj:dispatch:branches', 'pj:deadlines', 'pj:scheduled',
            f'pj:jobsbyref:{restaurant}:{branch}:t{i}']
    args = [job, restaurant, branch, f't{i}', at, '1', '3', 'pj:wake:0', prefix, '0', '', '', str(int(time.time() * 1e6)),
            '', task, printer, payload, '']
    return ['EVALSHA', create, len(keys)] + keys + args


def dispatch_args(printer):
    at, ms = now()
    return ['dispatchers', at, ms, 'pj:wake:0', prefix, '', restaurant, branch, '1', 'c-' + printer, '30000', at]


def finish_task(task, printer):
    keys = branch_keys + [f'pj:stream:{restaurant}:{branch}:{printer}', f'pj:task:{task}']
    head = ['FCALL', function] if function else ['EVALSHA', finish]
    return head + [len(keys)] + keys + dispatch_args(printer) + ['complete', '']


def task_of(claimed):
    fields = claimed[3]
    return dict(zip(fields[::2], fields[1::2]))['task_id']


try:
    with Measured() as created:
        for start in range(0, tasks, 200):
            for r in pipeline([create_job(i) for i in range(start, min(tasks, start + 200))]):
                if isinstance(r, Exception) or len(r) != 1:
                    sys.exit(f'create_job: {r}')
    created.report('create', 'evalsha')
    held = {}
    names = [f'p-{i}' for i in range(min(printers, tasks))]
    for printer, r in zip(names, pipeline([['EVALSHA', claim, 12] + branch_keys +
                                           [f'pj:stream:{restaurant}:{branch}:{p}'] + dispatch_args(p) for p in names])):
        if isinstance(r, Exception) or r[0] != 1:
            sys.exit(f'claim: {r}')
        held[printer] = task_of(r)
    done = 0
    with Measured() as finished:
        while held:
            order = list(held)
            for printer, r in zip(order, pipeline([finish_task(held[p], p) for p in order])):
                if isinstance(r, Exception) or r[0] != 1:
                    sys.exit(f'finish: {r}')
                done += 1
                if r[2][0] == 1:
                    held[printer] = task_of(r[2])
                else:
                    del held[printer]
    if done != tasks:
        sys.exit(f'{done} of {tasks} tasks finished')
    finished.report('finish and claim', 'fcall' if function else 'evalsha')
    if os.environ.get('PLAIN'):
        # The same commands sent as plain commands (no script): the first round trip finishes and reads
        # the next entry, the second reads and leases its task. Not atomic; for comparison only.
        call('FLUSHALL')
        with Measured():
            pass
        for start in range(0, tasks, 200):
            pipeline([create_job(i) for i in range(start, min(tasks, start + 200))])
        held = {}
        for printer, r in zip(names, pipeline([['EVALSHA', claim, 12] + branch_keys +
                                               [f'pj:stream:{restaurant}:{branch}:{p}'] + dispatch_args(p) for p in names])):
            held[printer] = task_of(r)
        done = 0
        with Measured() as plain:
            while held:
                order = list(held)
                first = []
                for p in order:
                    t, stream, at = held[p], f'pj:stream:{restaurant}:{branch}:{p}', now()[0]
                    first += [['HMGET', f'pj:task:{t}', 'task_id', 'job_id', 'restaurant_id', 'branch_id', 'printer_id',
                               'routed_to_printer_id', 'status', 'attempts', 'max_attempts', 'stream_id', 'payload_json',
                               'print_by_ms', 'not_before_utc', 'source_print_job_id'],
                              ['HSET', f'pj:task:{t}', 'status', 'completed', 'updated_at_utc', at, 'leased_until_utc', '',
                               'last_error', ''],
                              ['XACK', stream, 'dispatchers', '0-1'],
                              ['SMEMBERS', 'pj:jobtasks:x'],
                              ['HSET', 'pj:job:x', 'status', 'completed', 'updated_at_utc', at, 'total_tasks', '1',
                               'completed_tasks', '1', 'failed_tasks', '0'],
                              ['ZREM', 'pj:jobs:unsettled', 'x'],
                              ['XAUTOCLAIM', stream, 'dispatchers', 'c-' + p, '30000', '0-0', 'COUNT', '1'],
                              ['XREADGROUP', 'GROUP', 'dispatchers', 'c-' + p, 'COUNT', '1', 'STREAMS', stream, '>']]
                answers = pipeline(first)
                second, next_of = [], {}
                for k, p in enumerate(order):
                    done += 1
                    new = answers[8 * k + 7]
                    if new:
                        entry = new[0][1][0]
                        t = entry[1][1]
                        next_of[p] = t
                        second += [['HGETALL', f'pj:task:{t}'],
                                   ['HSET', f'pj:task:{t}', 'status', 'dispatched', 'attempts', '1', 'updated_at_utc',
                                    now()[0], 'leased_until_utc', now()[0], 'stream_id', entry[0]]]
                if second:
                    pipeline(second)
                held = next_of
        plain.report('the same as plain commands', 'hmget')

finally:
    redis.send_signal(signal.SIGTERM)
    redis.wait()
    shutil.rmtree(work, ignore_errors=True)
