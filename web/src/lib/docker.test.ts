import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import {
  advanceStatus,
  containerStateCommand,
  containerStatusLabel,
  createBody,
  dockerLocalTime,
  durationSeconds,
  humanDuration,
  envList,
  filterContainers,
  mirrorList,
  mirrorRefusal,
  portLines,
  portRowRefusal,
  pullProgress,
  readContainerState,
  settleContainerState,
  stoppedShellText,
  validHostIP,
  validImageRef,
  validMirror,
  validName,
  validSubnet,
  withLocalTimestamps,
  withoutTimestamps,
  type CreateForm,
} from './docker'

const form = (over: Partial<CreateForm> = {}): CreateForm => ({
  name: '',
  image: 'nginx:1.25',
  ports: [],
  envText: '',
  volumes: [],
  restart: '',
  retries: '',
  ...over,
})

describe('docker form rules', () => {
  it('checks values as the server does', () => {
    const cases: [(s: string) => boolean, string, boolean][] = [
      [validName, 'web-1.a_b', true],
      [validName, '-web', false],
      [validName, 'a'.repeat(129), false],
      [validImageRef, '127.0.0.1:5000/team/app@sha256:abc', true],
      [validImageRef, 'nginx latest', false],
      [validImageRef, "a'b", false],
      [validHostIP, '', true],
      [validHostIP, '127.0.0.1', true],
      [validHostIP, '1.2.3', false],
      [validHostIP, '1.2.3.256', false],
      [validSubnet, '10.1.0.0/16', true],
      [validSubnet, '10.1.0.0/33', false],
      [validSubnet, '300.1.0.0/16', false],
      [validMirror, 'https://mirror.example.com', true],
      [validMirror, 'mirror.example.com', false],
      [validMirror, 'https://a b', false],
      [validMirror, 'http://10.0.0.5:5000/', true],
      [validMirror, 'https://[2001:db8::1]:443', true],
      [validMirror, 'https://m.example/x', false],
      [validMirror, 'https://m.example?q=1', false],
      [validMirror, 'https://m.example#top', false],
      [validMirror, 'https://user:pw@m.example', false],
      [validMirror, 'https://m.example:0', false],
      [validMirror, 'https://m.example:65536', false],
    ]
    for (const [rule, value, want] of cases) expect(rule(value), `${rule.name}(${value})`).toBe(want)
  })

  it('refuses a mirror in the server\'s words, with the rule it sent', () => {
    const rule = '加速地址只能是 http:// 或 https:// 加主机名和可选端口'
    expect(mirrorRefusal('https://m.example/x', rule)).toBe(`无效的加速地址: "https://m.example/x"（${rule}）`)
    expect(mirrorRefusal('a"b', rule)).toBe(`无效的加速地址: "a\\"b"（${rule}）`)
    // Before the server has told it (the list could not be read), the address alone.
    expect(mirrorRefusal('mirror.example', '')).toBe('无效的加速地址: "mirror.example"')
  })

  it('builds the create request, skipping empty rows', () => {
    const r = createBody(
      form({
        name: ' web ',
        ports: [
          { host_ip: '127.0.0.1', host: '8080', container: ' 80 ', proto: '' },
          { host_ip: '', host: '', container: '', proto: 'udp' },
        ],
        envText: 'TZ=UTC\r\n\nEMPTY=\n',
        volumes: [
          { host: '/srv/site', container: '/usr/share/nginx/html', readonly: true },
          { host: '', container: '', readonly: false },
        ],
        restart: 'on-failure',
        retries: '3',
      }),
    )
    expect(r).toEqual({
      body: {
        name: 'web',
        image: 'nginx:1.25',
        ports: [{ host: 8080, container: 80, proto: '', host_ip: '127.0.0.1' }],
        envs: ['TZ=UTC', 'EMPTY='],
        volumes: [{ host: '/srv/site', container: '/usr/share/nginx/html', readonly: true }],
        restart: 'on-failure:3',
      },
    })
    expect(createBody(form({ restart: 'always', retries: '5' }))).toMatchObject({ body: { restart: 'always' } })
    expect(createBody(form({ restart: 'on-failure', retries: '' }))).toMatchObject({ body: { restart: 'on-failure' } })
    expect(createBody(form({ restart: 'on-failure', retries: '0' }))).toMatchObject({ body: { restart: 'on-failure:0' } })
  })

  it('names the field of the first mistake, in words', () => {
    const port = (host: string, container: string, host_ip = '') => ({ ports: [{ host_ip, host, container, proto: '' as const }] })
    const cases: [Partial<CreateForm>, string, string][] = [
      [{ image: '' }, 'image', '请输入有效的镜像名，如 nginx:1.25'],
      [{ name: 'a b' }, 'name', '名称以字母或数字开头，只能含字母、数字、_ . -'],
      [port('0', '80'), 'port-0', '主机端口：不能小于 1'],
      [port('70000', '80'), 'port-0', '主机端口：不能大于 65535'],
      [port('80', ''), 'port-0', '容器端口：请输入 1-65535 之间的整数'],
      [port('80', '8o'), 'port-0', '容器端口：请输入 1-65535 之间的整数'],
      [port('80', '80', '1.2.3'), 'port-0', '绑定地址须为 IPv4 地址，如 127.0.0.1，留空为全部地址'],
      [{ envText: "A=1\nB=it's" }, 'envs', "无效的环境变量: B=it's（格式 NAME=value，值中不能有单引号）"],
      [{ envText: 'NOVALUE' }, 'envs', '无效的环境变量: NOVALUE（格式 NAME=value，值中不能有单引号）'],
      [{ volumes: [{ host: '/a', container: '', readonly: false }] }, 'volume-0', '主机目录和容器目录都要填写，且不能含单引号、换行或制表符'],
      [{ volumes: [{ host: "/a'", container: '/b', readonly: false }] }, 'volume-0', '主机目录和容器目录都要填写，且不能含单引号、换行或制表符'],
      [{ restart: 'on-failure', retries: '1.5' }, 'retries', '请输入 0-99999 之间的整数'],
      [{ restart: 'on-failure', retries: '100000' }, 'retries', '不能大于 99999（可填 0-99999 之间的整数）'],
    ]
    for (const [over, field, error] of cases) expect(createBody(form(over)), JSON.stringify(over)).toEqual({ field, error })
  })

  it('refuses a port row as it is typed, waiting only where more typing may mend it', () => {
    const row = (host: string, container: string, host_ip = '') => ({ host_ip, host, container, proto: 'tcp' as const })
    const cases: [ReturnType<typeof row>, boolean, string | null][] = [
      [row('', ''), true, null],
      [row('8080', ''), false, null],
      [row('8080', ''), true, '容器端口：请输入 1-65535 之间的整数'],
      [row('80800', ''), false, '主机端口：不能大于 65535'],
      [row('8080', '-1'), false, '容器端口：请输入 1-65535 之间的整数'],
      [row('8080', '80', 'localhost'), false, '绑定地址须为 IPv4 地址，如 127.0.0.1，留空为全部地址'],
      [row('8080', '80', '127.0.0.1'), true, null],
    ]
    for (const [r, all, want] of cases) expect(portRowRefusal(r, all)?.text ?? null, JSON.stringify([r, all])).toBe(want)
    expect(portRowRefusal(row('8080', '99999'), false)?.part).toBe('container')
  })

  it('reads the text areas line by line', () => {
    expect(envList('A=1\n\n  \nB=2\r\n')).toEqual(['A=1', 'B=2'])
    expect(mirrorList(' https://a \nhttps://a\n\nhttp://b:5000\n')).toEqual(['https://a', 'http://b:5000'])
  })
})

describe('docker lists', () => {
  const rows = [
    { id: '3f2a1b4c5d6e', name: 'web', image: 'nginx:1.25', state: 'running', status: 'Up', ports: '', created_at: '' },
    { id: '9a8b7c6d5e4f', name: 'job', image: 'busybox', state: 'exited', status: 'Exited (0)', ports: '', created_at: '' },
    { id: '0011223344ab', name: 'db', image: 'postgres:16', state: 'created', status: 'Created', ports: '', created_at: '' },
  ]
  it('filters by text and state', () => {
    const names = (search: string, state: 'all' | 'running' | 'stopped') => filterContainers(rows, search, state).map((r) => r.name)
    expect(names('', 'all')).toEqual(['web', 'job', 'db'])
    expect(names('', 'running')).toEqual(['web'])
    expect(names('', 'stopped')).toEqual(['job', 'db'])
    expect(names('BUSY', 'all')).toEqual(['job'])
    expect(names('9a8b', 'all')).toEqual(['job'])
    expect(names('web', 'stopped')).toEqual([])
  })

  it.each([
    ['Up Less than a second', '已运行不到 1 秒'],
    ['Up 29 minutes', '已运行 29 分钟'],
    ['Up About an hour (healthy)', '已运行约 1 小时（健康）'],
    ['Up 2 days (health: starting)', '已运行 2 天（健康检查中）'],
    ['Up 5 minutes (Paused)', '已运行 5 分钟（已暂停）'],
    ['Exited (0) 3 minutes ago', '3 分钟前退出（退出码 0）'],
    ['Exited (137) Less than a second ago', '不到 1 秒前退出（退出码 137）'],
    ['Restarting (1) 10 seconds ago', '重启中（上次退出码 1，10 秒前）'],
    ['Created', '已创建'],
    ['Removal In Progress', '正在删除'],
    // Words Docker may add one day stay as they are.
    ['Up 3 minutes (starting over)', 'Up 3 minutes (starting over)'],
    ['Exited (0) a while ago', 'Exited (0) a while ago'],
    ['', ''],
  ])('status %j reads %j', (status, want) => expect(containerStatusLabel(status)).toBe(want))

  it.each([
    // Docker's duration, what it stands for at least, and how Docker words that again.
    ['Less than a second', 0, 'Less than a second'],
    ['1 second', 1, '1 second'],
    ['59 seconds', 59, '59 seconds'],
    ['About a minute', 60, 'About a minute'],
    ['29 minutes', 1740, '29 minutes'],
    ['About an hour', 3600, 'About an hour'],
    ['3 hours', 9000, '3 hours'],
    ['47 hours', 167400, '47 hours'],
    ['2 days', 172800, '2 days'],
    ['13 days', 1123200, '13 days'],
    ['2 weeks', 1209600, '2 weeks'],
    ['8 weeks', 4838400, '8 weeks'],
    ['2 months', 5184000, '2 months'],
    ['2 years', 63072000, '2 years'],
  ])('the duration %j is %i s or more, and reads the same again', (text, seconds, again) => {
    expect(durationSeconds(text)).toBe(seconds)
    expect(humanDuration(seconds)).toBe(again)
  })

  it.each([
    // The listed line, seconds since the listing, the line now.
    ['Up Less than a second', 0, 'Up Less than a second'],
    ['Up Less than a second', 120, 'Up 2 minutes'],
    ['Up 5 seconds', 10, 'Up 15 seconds'],
    ['Up 58 seconds', 3, 'Up About a minute'],
    ['Up 50 minutes (healthy)', 900, 'Up About an hour (healthy)'],
    ['Exited (0) About a minute ago', 3600, 'Exited (0) About an hour ago'],
    ['Restarting (1) 10 seconds ago', 5, 'Restarting (1) 15 seconds ago'],
    ['Created', 300, 'Created'],
    ['Up a while', 300, 'Up a while'],
  ])('%j listed %i s ago reads %j', (status, elapsed, want) => {
    expect(advanceStatus(status, elapsed)).toBe(want)
  })

  // An ended shell offers a new one only while its container runs; otherwise its tab says why not.
  it.each([
    ['running', ''],
    ['exited', '容器“web”已停止，终端已结束。'],
    ['created', '容器“web”已停止，终端已结束。'],
    ['dead', '容器“web”已停止，终端已结束。'],
    ['paused', '容器“web”已暂停，终端已结束。'],
    ['restarting', '容器“web”正在重启，终端已结束。'],
  ])('an ended shell of a container %s says %j', (state, want) => expect(stoppedShellText('web', state)).toBe(want))

  it('moves a status on as the page shows it: "just started" two minutes later', () => {
    expect(containerStatusLabel(advanceStatus('Up Less than a second', 125))).toBe('已运行 2 分钟')
    expect(containerStatusLabel(advanceStatus('Exited (137) 3 seconds ago', 40))).toBe('43 秒前退出（退出码 137）')
  })

  describe('in the browser\'s zone', () => {
    const zone = process.env.TZ
    beforeAll(() => {
      process.env.TZ = 'Asia/Shanghai'
    })
    afterAll(() => {
      process.env.TZ = zone
    })

    it.each([
      ['2024-03-05 09:00:00 +0000 UTC', '2024-03-05 17:00:00'],
      ['2024-03-05 20:30:15 -0500 EST', '2024-03-06 09:30:15'],
      ['2024-12-31 23:59:59.5 +0000', '2025-01-01 07:59:59'],
      // As the console may pass it on, in RFC 3339.
      ['2024-03-05T09:00:00Z', '2024-03-05 17:00:00'],
      ['2024-03-05T09:00:00.123+05:30', '2024-03-05 11:30:00'],
      // Not a time Docker lists: as it came.
      ['2024-03-05', '2024-03-05'],
      ['', ''],
    ])('the listed time %j reads %j', (listed, want) => expect(dockerLocalTime(listed)).toBe(want))

    it('puts the log stamps in local time, and leaves other text alone', () => {
      const logs = '2024-05-01T10:00:00.123456789Z ready\n2024-05-01T10:00:01+08:00 next line\nplain 2024-05-01T10:00:00Z'
      expect(withLocalTimestamps(logs)).toBe(
        '2024-05-01 18:00:00.123 ready\n2024-05-01 10:00:01.000 next line\nplain 2024-05-01T10:00:00Z',
      )
    })
  })

  it('shows each published port once', () => {
    expect(portLines('')).toEqual([])
    expect(portLines('0.0.0.0:8080->80/tcp, :::8080->80/tcp, 127.0.0.1:5353->53/udp')).toEqual([
      '0.0.0.0:8080->80/tcp',
      '127.0.0.1:5353->53/udp',
    ])
  })

  it('drops the log time stamps only where they are', () => {
    const logs = '2024-05-01T10:00:00.123456789Z ready\n2024-05-01T10:00:01+08:00 next line\nplain 2024-05-01T10:00:00Z'
    expect(withoutTimestamps(logs)).toBe('ready\nnext line\nplain 2024-05-01T10:00:00Z')
  })

  it('follows a pull layer by layer', () => {
    const p = pullProgress([
      '1: Pulling from team/app',
      'a1b2c3d4e5f6: Pulling fs layer',
      'ffeeddccbbaa: Pulling fs layer',
      'a1b2c3d4e5f6: Downloading  1.2MB/4MB',
      'a1b2c3d4e5f6: Pull complete',
      'Digest: sha256:0123',
    ])
    expect(p.layers).toEqual([
      { id: 'a1b2c3d4e5f6', status: 'Pull complete' },
      { id: 'ffeeddccbbaa', status: 'Pulling fs layer' },
    ])
    expect(p.summary).toBe('Digest: sha256:0123')
  })
})

describe("a container whose shell ended", () => {
  const cid = 'fb998c261d93'

  it("reads the daemon's answer whatever the host's start files print around it", () => {
    const cases: [string, string, string | null][] = [
      ['running', 'varnok-state<running>varnok-state\n', 'running'],
      ['after a banner', '欢迎登录\nvarnok-state<exited>varnok-state\n', 'exited'],
      ['removed', `Error: No such container: ${cid}\n`, 'gone'],
      ['removed, older client', `Error: No such object: ${cid}\n`, 'gone'],
      ['another container missing', 'Error: No such container: 0123456789ab\n', null],
      ['no docker', 'sh: 1: docker: not found\n', null],
      ['refused', 'permission denied while trying to connect to the Docker daemon socket\n', null],
      // A shell that echoes what it runs shows the template, not an answer.
      ['an echoed command', `+ ${containerStateCommand(cid)}\n`, null],
    ]
    for (const [what, output, want] of cases) expect(readContainerState(output, cid), what).toBe(want)
  })

  /** Answers the daemon's words in turn (the last one from then on), on a clock that only the waits move. */
  function daemon(answers: (string | null)[]) {
    let t = 0
    const asked: number[] = []
    const ask = async () => {
      asked.push(t)
      return answers[Math.min(asked.length - 1, answers.length - 1)]
    }
    const timing = { withinMs: 3000, everyMs: 200, now: () => t, sleep: async (ms: number) => void (t += ms) }
    return { ask, asked, timing }
  }

  it('asks until the answer is final, within its bound', async () => {
    const cases: [string, (string | null)[], { state: string; at: number } | null, number][] = [
      ['stopped at once', ['exited'], { state: 'exited', at: 0 }, 1],
      ['marked exited a moment later', ['running', 'running', 'exited'], { state: 'exited', at: 400 }, 3],
      ['removed a moment later', ['running', 'removing', 'gone'], { state: 'gone', at: 400 }, 3],
      ['restarting by its policy', ['running', 'restarting'], { state: 'restarting', at: 200 }, 2],
      // Its shell was left: it keeps running, and is taken so once the bound has passed.
      ['still running', ['running'], { state: 'running', at: 3000 }, 16],
      ['still being removed', ['removing'], { state: 'gone', at: 3000 }, 16],
      ['the daemon cannot be asked', [null], null, 1],
      ['asking fails later', ['running', null], null, 2],
    ]
    for (const [what, answers, want, asks] of cases) {
      const d = daemon(answers)
      expect(await settleContainerState(d.ask, d.timing), what).toEqual(want)
      expect(d.asked.length, what).toBe(asks)
    }
  })
})
