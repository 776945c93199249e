// Draws the line's figures from /api/line and fetches them again every 5 s. Every text from the
// log goes in as textContent: none is ever read as HTML.
(function(){
const done='#2e9d4e',error='#d64541';
let chart=null,refreshes=0;
function pct(y){return y===null?'-':(y*100).toFixed(1)+' %';}
function ago(s){if(s===null)return '-';if(s<90)return Math.round(s)+' s ago';
  if(s<5400)return Math.round(s/60)+' min ago';return (s/3600).toFixed(1)+' h ago';}
// running: a run in the last 5 minutes; idle: in the last hour; away: longer. A bench that
// tells its status is online or offline by that instead.
function state(s){return s===null?'away':s<300?'running':s<3600?'idle':'away';}
function word(w){return w.replace('_',' ');}
function slotName(p){return p.slot===null?p.port:String(p.slot);}
function cell(tr,text,cls){const td=document.createElement('td');td.textContent=text;
  if(cls)td.className=cls;tr.appendChild(td);}
function fill(id,rows,cells){const body=document.querySelector('#'+id+' tbody');
  const fresh=document.createElement('tbody');
  for(const r of rows){const tr=document.createElement('tr');cells(tr,r);fresh.appendChild(tr);}
  body.replaceWith(fresh);}
function place(tr,p,status){const st=state(p.idle_s);
  if(status)cell(tr,status.online?'online':'offline',status.online?'running':'away');
  else cell(tr,st,st);
  cell(tr,p.last_run===null?'-':
  p.last_run.substr(0,19).replace('T',' ')+' ('+ago(p.idle_s)+')');
  cell(tr,String(p.boards_per_hour),'n');cell(tr,String(p.errors),'n');
  cell(tr,pct(p.first_pass_yield),'n');}
// A bench's status: its slots now, its newest board, its spool, its version, its age.
function told(tr,s){if(!s){for(let i=0;i<5;i++)cell(tr,'-');return;}
  cell(tr,s.slots.map(x=>x.slot+': '+word(x.state)).join(', ')||'-');
  cell(tr,ago(s.last_board_age_s));cell(tr,String(s.spool_rows),s.spool_rows>0?'n away':'n');
  cell(tr,s.version);cell(tr,ago(s.age_s));}
// What a slot does now, as its bench told it.
function slotNow(statuses,p){const s=statuses.get(p.bench);if(!s||p.slot===null)return '-';
  const x=s.slots.find(y=>y.slot===p.slot);
  return x?word(x.state)+(x.step?': '+x.step:''):'-';}
function draw(f){
  const r=f.report;
  document.getElementById('k-boards').textContent=String(r.total.runs);
  document.getElementById('k-errors').textContent=String(r.total.errors);
  document.getElementById('k-fpy').textContent=pct(r.first_pass.yield);
  document.getElementById('k-median').textContent=
    r.cycle_time.median===null?'-':r.cycle_time.median.toFixed(1)+' s';
  const statuses=new Map(f.benches.filter(p=>p.status).map(p=>[p.bench,p.status]));
  fill('t-benches',f.benches,(tr,p)=>{cell(tr,p.bench);place(tr,p,p.status);told(tr,p.status);});
  fill('t-slots',f.slots,(tr,p)=>{cell(tr,p.bench);cell(tr,slotName(p));place(tr,p);
    cell(tr,slotNow(statuses,p));});
  fill('t-failures',f.failures,(tr,x)=>{cell(tr,x.time.substr(0,19).replace('T',' '));
    cell(tr,x.bench);cell(tr,slotName(x));cell(tr,x.chip===''?'not identified':x.chip);
    cell(tr,x.cause);});
  if(typeof Chart!=='undefined'){
    const labels=f.benches.map(p=>p.bench),d=f.benches.map(p=>p.done),
      e=f.benches.map(p=>p.errors);
    if(chart===null){
      Chart.defaults.animation=false;
      chart=new Chart(document.getElementById('c-benches'),{type:'bar',data:{labels:labels,
        datasets:[{label:'done',data:d,backgroundColor:done},
                  {label:'error',data:e,backgroundColor:error}]},
        options:{maintainAspectRatio:false,scales:{x:{stacked:true},
                 y:{stacked:true,beginAtZero:true}}}});
    }else{chart.data.labels=labels;chart.data.datasets[0].data=d;chart.data.datasets[1].data=e;
      chart.update();}
    document.body.dataset.chartTotal=String(d.concat(e).reduce((a,b)=>a+b,0));
  }else{document.getElementById('chart-box').hidden=true;}
  document.getElementById('updated').textContent='Figures of '+f.now.substr(0,19).replace('T',' ')+' UTC.';
  document.body.dataset.now=f.now;
  document.body.dataset.refreshes=String(++refreshes);
}
function refresh(){
  fetch('/api/line',{cache:'no-store'}).then(r=>{if(!r.ok)throw new Error('HTTP '+r.status);
    return r.json();}).then(f=>{document.getElementById('problem').hidden=true;draw(f);})
  .catch(e=>{const p=document.getElementById('problem');
    p.textContent='The figures could not be fetched: '+e.message;p.hidden=false;})
  .finally(()=>setTimeout(refresh,5000));
}
refresh();
})();
