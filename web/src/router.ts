import { createRouter, createWebHistory, type LocationQuery, type LocationQueryRaw, type RouteLocationNormalized } from 'vue-router'
import QuickConnect from './pages/QuickConnect.vue'
import Workspace from './pages/Workspace.vue'
import MonitorPage from './pages/MonitorPage.vue'
import PluginManager from './pages/PluginManager.vue'
import PluginFrames from './components/plugins/PluginFrames.vue'
import Login from './pages/Login.vue'
import NotFound from './pages/NotFound.vue'
import { useSessionStore } from './stores/session'

// Pages that need no session: quick connect and the login screen.
export const PUBLIC_PATHS = new Set(['/', '/admintvl', '/login'])

// Query strings are written the way URLSearchParams writes them, so a wanted
// path in "next" reads "/admintvl?next=%2Fworkspace".
function stringifyQuery(query: LocationQueryRaw | undefined): string {
  const p = new URLSearchParams()
  for (const [k, v] of Object.entries(query ?? {})) {
    for (const item of Array.isArray(v) ? v : [v]) if (item !== undefined && item !== null) p.append(k, String(item))
  }
  return p.toString()
}

function parseQuery(search: string): LocationQuery {
  const out: LocationQuery = {}
  for (const [k, v] of new URLSearchParams(search.startsWith('?') ? search.slice(1) : search)) {
    const prev = out[k]
    if (prev === undefined) out[k] = v
    else out[k] = Array.isArray(prev) ? [...prev, v] : [prev, v]
  }
  return out
}

export const router = createRouter({
  history: createWebHistory(),
  parseQuery,
  stringifyQuery,
  routes: [
    { path: '/', name: 'quick', component: QuickConnect, meta: { title: '快速连接' } },
    { path: '/workspace', name: 'workspace', component: Workspace, meta: { title: '工作台' } },
    { path: '/monitor/:serverId', name: 'monitor', component: MonitorPage, props: true, meta: { title: '监控' } },
    { path: '/plugins', name: 'plugins', component: PluginManager, meta: { title: '插件管理' } },
    { path: '/plugins/:serverId', name: 'plugin-frame', component: PluginFrames, props: true, meta: { title: '插件' } },
    { path: '/admintvl', name: 'login', component: Login, meta: { title: '管理员登录' } },
    { path: '/login', redirect: (to) => ({ path: '/admintvl', query: to.query }) },
    { path: '/:rest(.*)*', name: 'not-found', component: NotFound, meta: { title: '页面不存在' } },
  ],
})

export async function guard(to: RouteLocationNormalized, from?: RouteLocationNormalized) {
  if (PUBLIC_PATHS.has(to.path)) return true
  // Only the query changed (a page's tab in the address): the session was
  // checked on the way in.
  if (from?.matched.length && from.path === to.path) return true
  const session = useSessionStore()
  if (session.isGuest) {
    // A session kept across a reload is checked once; one that has ended
    // sends the tab back to quick connect, which says so.
    if (await session.verifyGuest()) return true
    return { path: '/' }
  }
  if (await session.probe()) return true
  return { path: '/admintvl', query: { next: to.fullPath } }
}

router.beforeEach(guard)
