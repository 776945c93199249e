(function(){
const f=JSON.parse(document.getElementById('figures').textContent);
const done='#2e9d4e',error='#d64541',blue='#3c78c8';
const charts=document.querySelectorAll('canvas[data-chart]');
let drawn=0;
const mark={id:'mark',afterRender(chart){
  const c=chart.canvas;if(c.dataset.drawn)return;c.dataset.drawn='1';
  let total=0;for(const s of chart.data.datasets)for(const v of s.data)total+=(v===null?0:v);
  c.dataset.total=String(Math.round(total*1000)/1000);
  if(++drawn===charts.length)document.body.dataset.chartsDrawn=String(drawn);}};
Chart.register(mark);
Chart.defaults.animation=false;Chart.defaults.maintainAspectRatio=false;
const stacked={x:{stacked:true},y:{stacked:true,beginAtZero:true}};
function bars(id,labels,sets,extra){
  new Chart(document.getElementById(id),Object.assign({type:'bar',data:{labels:labels,datasets:sets},
    options:{scales:stacked}},extra||{}));}
const hl=f.hours.map(h=>h.hour.substr(5,8).replace('T',' '));
bars('c-hours',hl,[{label:'done',data:f.hours.map(h=>h.done),backgroundColor:done},
  {label:'error',data:f.hours.map(h=>h.errors),backgroundColor:error}]);
new Chart(document.getElementById('c-yield'),{type:'line',data:{labels:hl,datasets:[
  {label:'first-pass yield %',data:f.hours.map(h=>h.first_pass.yield===null?null:
   Math.round(h.first_pass.yield*1000)/10),borderColor:blue,backgroundColor:blue,spanGaps:true}]},
  options:{scales:{y:{min:0,max:100}}}});
function places(id,list,name){bars(id,list.map(name),
  [{label:'done',data:list.map(p=>p.done),backgroundColor:done},
   {label:'error',data:list.map(p=>p.errors),backgroundColor:error}]);}
places('c-benches',f.benches,p=>p.bench);
const slotName=p=>(p.slot===null?p.port:'slot '+p.slot);
places('c-ports',f.slots,p=>f.benches.length>1?p.bench+' '+slotName(p):slotName(p));
const top=f.failures.slice(0,15);
bars('c-failures',top.map(c=>c.cause.length>60?c.cause.substr(0,57)+'...':c.cause),
  [{label:'failed runs',data:top.map(c=>c.count),backgroundColor:error}],
  {options:{indexAxis:'y',scales:{x:{beginAtZero:true}}}});
const bins=f.cycle_time.histogram;
bars('c-cycle',bins.map(b=>b.from.toFixed(1)+'-'+b.to.toFixed(1)+' s'),
  [{label:'done boards',data:bins.map(b=>b.count),backgroundColor:blue}]);
new Chart(document.getElementById('c-chips'),{type:'doughnut',data:{labels:f.chips.map(c=>c.chip),
  datasets:[{data:f.chips.map(c=>c.runs),backgroundColor:['#3c78c8','#e8a33d','#2e9d4e',
  '#9b59b6','#d64541','#16a2b8','#7f8c8d','#c0ca33']}]},options:{plugins:{legend:{position:'right'}}}});
bars('c-images',f.images.map(i=>i.sha256.substr(0,12)+' '+i.name),
  [{label:'done',data:f.images.map(i=>i.done),backgroundColor:done},
   {label:'error',data:f.images.map(i=>i.errors),backgroundColor:error}]);
})();
